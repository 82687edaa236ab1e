// The `qpk` program: list, summarise, print, extract and check the entries of a QPK archive.
// Exit status 0 on success, 1 when the archive or an output fails (or verify finds a problem),
// 2 when the command line is rejected.
#pragma once

namespace velmora_tools::qpk {

int qpk_main(int argc, char** argv);

}  // namespace velmora_tools::qpk
