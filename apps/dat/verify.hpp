// The check behind `dat verify`: every file's chain read, every LRS stream measured against its
// declared size, and every resource of a kind the converter decodes decoded as it would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/cli/progress.hpp"
#include "velmora/dat/database.hpp"

namespace velmora_tools::dat {

struct FileProblem {
  std::uint32_t id = 0;
  std::uint32_t file_type = 0;
  std::string what;
};

struct VerifyReport {
  std::optional<std::string> header_problem;  // a header that is not a DAT's
  std::uint64_t files = 0;
  std::uint64_t decoded = 0;  // resources of a decoded kind that passed
  std::vector<FileProblem> problems;  // ascending id

  std::size_t problem_count() const { return problems.size() + (header_problem ? 1 : 0); }
};

// `progress`, when given, advances by one per file checked.
VerifyReport verify_dat(const velmora_dat::DatDatabase& db, velmora_cli::ProgressBar* progress = nullptr);

// "0xXXXXXXXX TYPE: what is wrong", TYPE being the type's name or, without one, its code.
std::string problem_line(const FileProblem& problem);

}  // namespace velmora_tools::dat
