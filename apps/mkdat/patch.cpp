#include "mkdat/patch.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#ifndef _WIN32
#include <tbb/parallel_for.h>
#endif

namespace velmora_tools::mkdat {

namespace {

constexpr std::uint32_t kRewriteSalt = 0x9A7C0, kRemoveSalt = 0x9A7C1, kAddSalt = 0x9A7C2, kSeedSalt = 0x9A7D0;
// A file cut short to a few bytes can come out the same from another seed: a few more tries,
// then it stays as it was (and is not counted as rewritten).
constexpr std::uint32_t kRewriteAttempts = 16;
constexpr std::uint32_t kGameTablePrefix = 0x0E;

bool drawn(std::uint64_t patch_seed, std::uint32_t id, std::uint32_t salt, std::uint32_t percent, std::uint32_t out_of) {
  return file_rng(patch_seed, id, salt).next() % out_of < percent;
}

// The converter reads setup models, motion tables and animations across files and fails on a
// missing one; the small profile names the fixed game tables; landblock records are keyed by
// place. Everything else may go.
bool removable(const PlannedFile& file) {
  switch (file.kind) {
    case Kind::SetupModel:
    case Kind::Animation:
    case Kind::MotionTable:
    case Kind::Iteration:
    case Kind::Landblock:
    case Kind::LandblockInfo: return false;
    case Kind::RecordTable: return file.id >> 24 != kGameTablePrefix;
    default: return true;
  }
}

// The ids a new file like `file` may take: those of its group, after the largest in use.
struct IdGroup {
  std::uint32_t first, last;
};

std::optional<IdGroup> id_group(const PlannedFile& file) {
  switch (file.kind) {
    case Kind::Landblock:
    case Kind::LandblockInfo:
    case Kind::Iteration: return std::nullopt;  // one per place, or one per DAT
    case Kind::EnvCell: return IdGroup{file.id & 0xFFFF0000, (file.id & 0xFFFF0000) | 0xFFFD};  // below its landblock's records
    default: return IdGroup{file.id & 0xFF000000, file.id | 0x00FFFFFF};  // the type's id prefix
  }
}

// Never the DAT's own seed: the xor is with an odd number.
std::uint64_t rewrite_seed(std::uint64_t seed, std::uint64_t patch_seed, std::uint32_t id, std::uint32_t attempt) {
  return seed ^ (file_rng(patch_seed, id, kSeedSalt + attempt).next() | 1);
}

// Gives `file` a content seed whose bytes differ from the original's; false when none of a few
// does.
bool rewrite(PlannedFile& file, std::uint64_t seed, std::uint64_t patch_seed, const References& refs) {
  const Bytes original = make_file(file, seed, refs);
  for (std::uint32_t attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    file.content_seed = rewrite_seed(seed, patch_seed, file.id, attempt);
    if (make_file(file, seed, refs) != original) return true;
  }
  file.content_seed.reset();
  return false;
}

std::uint64_t rewrite_files(DatPlan& plan, std::uint64_t seed, std::uint64_t patch_seed, std::uint32_t percent) {
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < plan.files.size(); ++i)
    if (drawn(patch_seed, plan.files[i].id, kRewriteSalt, percent, 100)) picked.push_back(i);
  std::vector<char> rewritten(picked.size(), 0);
  const auto rewrite_picked = [&](std::size_t k) {
    rewritten[k] = rewrite(plan.files[picked[k]], seed, patch_seed, plan.refs) ? 1 : 0;
  };
#ifdef _WIN32
  for (std::size_t k = 0; k < picked.size(); ++k) rewrite_picked(k);  // no oneTBB on Windows
#else
  tbb::parallel_for(std::size_t{0}, picked.size(), rewrite_picked);
#endif
  return static_cast<std::uint64_t>(std::count(rewritten.begin(), rewritten.end(), 1));
}

// New files shaped like drawn ones, each at the next free id of its group. `taken` holds every
// id the original had, so a new file never takes a removed file's id.
std::uint64_t add_files(DatPlan& plan, std::set<std::uint32_t> taken, std::uint64_t patch_seed, std::uint64_t count) {
  std::vector<PlannedFile> added;
  const std::size_t files = plan.files.size();
  for (std::uint32_t k = 0; files > 0 && added.size() < count && k < 4 * count + 64; ++k) {
    const PlannedFile& model = plan.files[file_rng(patch_seed, k, kAddSalt).next() % files];
    const std::optional<IdGroup> group = id_group(model);
    if (!group) continue;
    const std::uint32_t largest = *std::prev(taken.upper_bound(group->last));  // the model's own id at least
    if (largest >= group->last) continue;
    PlannedFile file = model;
    file.id = largest + 1;
    file.damaged = false;
    file.content_seed.reset();
    taken.insert(file.id);
    added.push_back(file);
  }
  plan.files.insert(plan.files.end(), added.begin(), added.end());
  return added.size();
}

}  // namespace

PatchReport patch_plan(DatPlan& plan, std::uint64_t seed, std::uint64_t patch_seed, std::uint32_t percent) {
  PatchReport report;
  if (percent == 0) return report;
  std::set<std::uint32_t> taken;
  for (const PlannedFile& file : plan.files) taken.insert(file.id);
  const std::size_t original = plan.files.size();
  std::erase_if(plan.files, [&](const PlannedFile& file) {
    return removable(file) && drawn(patch_seed, file.id, kRemoveSalt, percent, 1000);
  });
  report.removed = original - plan.files.size();
  report.rewritten = rewrite_files(plan, seed, patch_seed, percent);
  report.added = add_files(plan, std::move(taken), patch_seed, (original * percent + 999) / 1000);
  return report;
}

}  // namespace velmora_tools::mkdat
