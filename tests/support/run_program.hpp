// Runs one of the built programs (qpk, mkdat) with arguments and captures what it printed.
#pragma once

#include <string>
#include <vector>

namespace velmora_qpk_test {

struct Outcome {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// `program` is a file name under VELMORA_BIN_DIR.
Outcome run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmora_qpk_test
