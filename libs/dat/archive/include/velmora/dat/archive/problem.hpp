// Problem: one rule an archive breaks, as data: the rule's name, the entry it concerns and what
// is wrong. problem_line() renders it as the line `qpk verify` prints; the web reader's problems
// (web/qpk/errors.js) carry the same rule names and render alike, so both readers can be held
// to the same cases rule by rule (tests/data/qpk_conformance.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/dat/error.hpp"

namespace velmora_dat::archive {

// The entry a problem concerns, as far as the reader knows it: its index in the entry table,
// its name (`namespace:0xID`), or both.
struct ProblemEntry {
  std::optional<std::uint64_t> index;
  std::optional<std::string> name;

  bool operator==(const ProblemEntry&) const = default;
};

// `rule` is one of 'header', 'layout', 'group', 'label', 'order', 'repeat', 'membership',
// 'flags', 'reserved', 'region', 'stored-size', 'coverage', 'overlap', 'frame', or 'read' for a
// failure that is no damage of the archive (a file or host that could not be read). `text` says
// what is wrong, after the entry when there is one.
struct Problem {
  std::string rule;
  std::optional<ProblemEntry> entry;
  std::string text;

  bool operator==(const Problem&) const = default;
};

using Problems = std::vector<Problem>;

// The line `qpk verify` prints for a problem: "entry 3 (a:0x00000004) has ...", or the text
// alone for a problem of no entry.
std::string problem_line(const Problem& problem);
// Every problem's line, joined by "; ": how one error reports several.
std::string problem_lines(const Problems& problems);

// Why a reader stops before it has the tables: the problem, and the error the reader returns
// for it. A damage is a DatError::Corruption worded from the problem's line; a header of another
// format or version, and a read that failed, keep their own kind of error.
struct Refusal {
  Problem problem;
  DatError error;
  bool damage = false;

  // What `qpk verify` prints for it: a damage as the error's message, anything else as what is
  // wrong.
  std::string line() const { return damage ? error.message() : problem.text; }
};

// A damage: the problem, reported as corruption.
Refusal damage(Problem problem);
// A failure to read the bytes, which says nothing of the archive.
Refusal read_failure(DatError error);

}  // namespace velmora_dat::archive
