// The `dat` program: summarise, list, print, extract, check and decode the files of a DAT.
// Exit status 0 on success, 1 when the DAT or an output fails (or verify finds a problem),
// 2 when the command line is rejected.
#pragma once

namespace velmora_tools::dat {

int dat_main(int argc, char** argv);

}  // namespace velmora_tools::dat
