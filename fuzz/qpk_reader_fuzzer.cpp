// QPK archive: open arbitrary bytes as an archive, list it, read every entry and verify it as
// `qpk verify` does. Opening either succeeds or says why; every listed entry can be found and
// either reads back at its declared size or says why; an archive that verifies clean reads
// back whole.
#include "fuzz_support.hpp"
#include "memfd_file.hpp"
#include "qpk/verify.hpp"
#include "velmora/dat/archive/reader.hpp"

using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::QpkReader;
using velmora_fuzz::require;

namespace {

// Whether every entry read back; checks each read's size or message on the way.
bool read_every_entry(const QpkReader& reader) {
  bool all_read = true;
  for (const QpkEntry& entry : reader.entries()) {
    require(reader.find(entry.ns.label(), entry.id) != nullptr, "a listed entry can be found");
    const auto bytes = reader.read(entry);
    if (bytes) {
      require(bytes->size() == entry.size, "an entry reads back at its declared size");
    } else {
      require(!bytes.error().message().empty(), "a failed read says why");
      all_read = false;
    }
  }
  return all_read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora_fuzz::MemfdFile file("qpk_reader_fuzz");
  file.replace(data, size);
  const std::vector<std::string> problems = velmora_tools::qpk::verify_archive(file.path());
  const velmora_dat::DatResult<QpkReader> reader = QpkReader::open(file.path());
  if (!reader) {
    require(!reader.error().message().empty(), "a refused archive says why");
    require(!problems.empty(), "an archive that does not open does not verify");
    return 0;
  }
  const bool all_read = read_every_entry(*reader);
  if (problems.empty()) require(all_read, "an archive that verifies reads back whole");
  return 0;
}
