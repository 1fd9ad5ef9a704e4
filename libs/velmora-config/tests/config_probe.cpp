// Test helper: prints what the lookups answer in this process's environment.
#include <cstdio>
#include <string>

#include "velmora/config/paths.hpp"

using namespace velmora::config;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string what = argv[1];
    if (what == "data_dir") {
        std::printf("%s\n", data_dir().c_str());
    } else if (what == "find_tool" && argc == 3) {
        auto hit = find_tool(argv[2]);
        std::printf("%s\n", hit ? hit->c_str() : "<none>");
    } else if (what == "layout") {
        auto layout = discover_project_layout();
        if (!layout) {
            std::printf("error: %s\n", layout.error().display().c_str());
        } else {
            std::printf("%s\n%s\n%s\n", layout->root.c_str(), layout->python_root.c_str(),
                        layout->resource_root.c_str());
        }
    } else {
        return 2;
    }
    return 0;
}
