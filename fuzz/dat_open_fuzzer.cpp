// DAT image: open arbitrary bytes as a DAT file and read every entry of whatever directory it
// yields. Opening either succeeds or returns an error; every read either returns bytes or an
// error, and an uncompressed entry returns exactly its declared size.
//
// Entries may share blocks, so a small image can declare many entries of the image's own size;
// a budget on the bytes read per input keeps one such input from dominating the run.
#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"
#include "memfd_file.hpp"
#include "velmora/dat/database.hpp"

using velmora_dat::DatDatabase;
using velmora_dat::DatFileEntry;
using velmora_fuzz::require;

namespace {

constexpr std::uint64_t kReadBudget = 64ull << 20;

std::vector<DatFileEntry> entries_by_id(const DatDatabase& db) {
  std::vector<DatFileEntry> entries;
  entries.reserve(db.entries().size());
  for (const auto& [id, entry] : db.entries()) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(), [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  return entries;
}

// Sizes beyond the image are refused before any read, so they cost nothing from the budget.
void read_every_entry(const DatDatabase& db, std::uint64_t image_size) {
  std::uint64_t spent = 0;
  for (const DatFileEntry& entry : entries_by_id(db)) {
    if (spent > kReadBudget) return;
    if (entry.size <= image_size) spent += entry.size;
    const velmora_dat::DatResult<velmora_fuzz::Bytes> bytes = db.get_file(entry.id);
    if (!bytes) {
      require(!bytes.error().message().empty(), "a failed read says why");
      continue;
    }
    if (!entry.compressed()) require(bytes->size() == entry.size, "an uncompressed entry reads its declared size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora_fuzz::MemfdFile file("dat_open_fuzz");
  file.replace(data, size);
  const velmora_dat::DatResult<DatDatabase> db = DatDatabase::new_(file.path());
  if (!db) {
    require(!db.error().message().empty(), "a refused image says why");
    return 0;
  }
  read_every_entry(*db, size);
  return 0;
}
