// The `mkdat` program: writes a synthetic portal DAT and, optionally, a cell DAT. Exit status 0
// on success, 1 when a file cannot be written, 2 when the command line is rejected.
#pragma once

namespace velmora_tools::mkdat {

int mkdat_main(int argc, char** argv);

}  // namespace velmora_tools::mkdat
