// The engine program: `velmora`, also run as `velmora_native` and `pellix`.
#include "velmora/cli/program/dispatch.hpp"

int main(int argc, char** argv) { return velmora::cli::engine_main(argc, argv); }
