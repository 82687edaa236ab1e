// Writes a planned DAT: files are made in parallel batches and appended in plan order by one
// streaming builder, so memory stays at a few batches whatever the DAT's size.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "mkdat/plan.hpp"
#include "velmora/cli/error.hpp"
#include "velmora/cli/progress.hpp"
#include "velmora/dat/database.hpp"

namespace velmora_tools::mkdat {

struct DatReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // length of the written DAT
  std::uint64_t lrs = 0;
  std::uint64_t damaged = 0;
  std::uint64_t scattered = 0;
  struct KindTotals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;  // resource bytes, before any LRS compression
  };
  std::map<Kind, KindTotals> per_kind;
};

// The DAT written and put in place, or the file-system failure that stopped it ("cannot write
// PATH: why"). `fragment_percent` is the share of files the plan marks scattered (see
// scatter_files). `progress`, when given, advances by one per file added.
[[nodiscard]] velmora_cli::Result<DatReport> write_dat(const std::string& path, const velmora_dat::DatHeader& header,
                                                       const DatPlan& plan, std::uint64_t seed,
                                                       std::uint32_t fragment_percent = 0,
                                                       velmora_cli::ProgressBar* progress = nullptr);

}  // namespace velmora_tools::mkdat
