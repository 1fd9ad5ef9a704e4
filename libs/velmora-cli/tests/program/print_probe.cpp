// Test helper: the engine's start-up, one line, then more lines once stdin says "go".
#include <cstdio>
#include <string>

#include "velmora/core/console.hpp"
#include "velmora/core/interrupt.hpp"

int main() {
    if (!velmora::core::start_interrupt_watch()) return 3;
    velmora::core::print_line("process-native work_dir: /tmp/w");
    char buf[16];
    if (!std::fgets(buf, sizeof buf, stdin)) return 4;
    for (int i = 0; i < 200; ++i) velmora::core::print_line("[layer1/native] batch " + std::to_string(i));
    velmora::core::eprint_line("alive");
    return 0;
}
