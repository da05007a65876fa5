/*
 * Hands the command line to cli_main and exits with its result.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return tovix::cli::cli_main(argc, argv); }
