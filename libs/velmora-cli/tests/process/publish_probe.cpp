// Test helper: publishes the delivery of argv[1] (video) into argv[2] (output root) for run id
// argv[3], whose work folder the test has filled. Exit 0 on success, 1 with the error on stderr.
#include <cstdio>

#include "velmora/cli/process/delivery_layout.hpp"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    auto layout = velmora::cli::plan_delivery_layout(argv[1], argv[2], std::string(argv[3]));
    if (!layout) {
        std::fprintf(stderr, "%s\n", layout.error().display().c_str());
        return 1;
    }
    auto published = velmora::cli::publish_delivery(*layout);
    if (!published) {
        std::fprintf(stderr, "%s\n", published.error().display().c_str());
        return 1;
    }
    return 0;
}
