/*
 * Passes the arguments to tavol_main, whose result becomes the exit status.
 */
#include "command_line.h"

int main(int argc, char** argv) {
    return tavol::tavol_main(argc, argv);
}
