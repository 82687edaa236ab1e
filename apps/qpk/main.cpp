/*
 * Entry point: passes the arguments to qpk_main and returns its status.
 */
#include "qpk/cli.hpp"

int main(int argc, char** argv) { return velmora_tools::qpk::qpk_main(argc, argv); }
