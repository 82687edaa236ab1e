#include "velmora/dat/archive/problem.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmora_dat::archive {

namespace {

// These rules' texts are statements of their own, set off from the entry by a colon; the
// others continue the sentence the entry begins ("entry 3 (a:0x00000004) has ...").
bool is_statement(std::string_view rule) {
  constexpr std::array<std::string_view, 3> kStatementRules{"label", "stored-size", "frame"};
  return std::find(kStatementRules.begin(), kStatementRules.end(), rule) != kStatementRules.end();
}

std::string subject(const ProblemEntry& entry) {
  std::string text = "entry";
  if (entry.index) text += fmt::format(" {}", *entry.index);
  if (entry.name) text += entry.index ? fmt::format(" ({})", *entry.name) : " " + *entry.name;
  return text;
}

}  // namespace

std::string problem_line(const Problem& problem) {
  if (!problem.entry) return problem.text;
  return fmt::format("{}{} {}", subject(*problem.entry), is_statement(problem.rule) ? ":" : "", problem.text);
}

std::string problem_lines(const Problems& problems) {
  std::vector<std::string> lines;
  lines.reserve(problems.size());
  for (const Problem& problem : problems) lines.push_back(problem_line(problem));
  return fmt::format("{}", fmt::join(lines, "; "));
}

Refusal damage(Problem problem) {
  DatError error = DatError::Corruption{problem_line(problem)};
  return Refusal{std::move(problem), std::move(error), true};
}

Refusal read_failure(DatError error) {
  return Refusal{Problem{"read", std::nullopt, error.message()}, std::move(error), false};
}

}  // namespace velmora_dat::archive
