#include "cli/command_line.h"

#include <cstdio>

namespace tavol {

int tavol_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fputs("\nTavol: FLAC audio encoder\nversion 0.11\n\n", stderr);
    return 1;
}

}  // namespace tavol
