/*
 * Entry point: passes the arguments to mkdat_main and returns its exit status.
 */
#include "mkdat/cli.hpp"

int main(int argc, char** argv) { return velmora_tools::mkdat::mkdat_main(argc, argv); }
