/*
 * Entry point for the dat program.
 */
#include "dat/cli.hpp"

int main(int argc, char** argv) { return velmora_tools::dat::dat_main(argc, argv); }
