// velmora-embed-assets <dist folder> <output .cpp>: the page's files as a compiled-in table.
#include <cstdio>

#include "velmora/core/io.hpp"
#include "velmora/desktop/lib/asset_builder.hpp"

int main(int argc, char** argv) {
    // Misuse exits with 2, so a build script can tell it from a failed step, which exits with 1.
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-embed-assets <dist folder> <output.cpp>\n");
        return 2;
    }
    auto table = velmora::desktop::build_asset_table(argv[1]);
    if (!table) {
        std::fprintf(stderr, "velmora-embed-assets: %s\n", table.error().display().c_str());
        return 1;
    }
    // Reached only with a complete table, so a failed build leaves an existing output file as it
    // was.
    if (auto w = velmora::core::atomic_write(argv[2], velmora::desktop::asset_table_source(*table)); !w) {
        std::fprintf(stderr, "velmora-embed-assets: %s\n", w.error().display().c_str());
        return 1;
    }
    return 0;
}
