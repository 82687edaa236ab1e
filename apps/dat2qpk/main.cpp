/*
 * Hands the process's arguments to dat2qpk_main and returns its status.
 */
#include "dat2qpk/cli.hpp"

int main(int argc, char** argv) { return velmora_tools::dat2qpk::dat2qpk_main(argc, argv); }
