// QPK archive: arbitrary bytes loaded as an archive for verification and opened as one for
// reading. Loading either succeeds or says why; opening refuses exactly the archives whose
// tables have problems; verification reports the tables' problems or, when they have none, the
// frames'. Every entry of a loaded archive, sound or not, can be found and either reads back
// at its declared size or says why, and an archive that verifies clean reads back whole.
#include "fuzz_support.hpp"
#include "memfd_file.hpp"
#include "qpk/verify.hpp"
#include "velmora/dat/archive/reader.hpp"

using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::QpkReader;
using velmora_fuzz::require;

namespace {

struct ReadOutcome {
  bool all_read = true;
  bool compressed_failed = false;  // a compressed entry did not read back
};

// Reads every entry, checking each read's size or message on the way. A damaged table may
// point anywhere in the file or repeat entries: the reads must still stay inside the file.
ReadOutcome read_every_entry(const QpkReader& reader) {
  ReadOutcome outcome;
  for (const QpkEntry& entry : reader.entries()) {
    require(reader.find(entry.ns.label(), entry.id) != nullptr, "a listed entry can be found");
    const auto bytes = reader.read(entry);
    if (bytes) {
      require(bytes->size() == entry.size, "an entry reads back at its declared size");
      continue;
    }
    require(!bytes.error().message().empty(), "a failed read says why");
    outcome.all_read = false;
    if (entry.compressed()) outcome.compressed_failed = true;
  }
  return outcome;
}

// What verification of a loaded archive must agree with: open(), table_problems(),
// frame_problems() and `qpk verify`.
void check_verification(const QpkReader& loaded, const std::string& path, const std::vector<std::string>& verified) {
  const velmora_dat::archive::Problems tables = loaded.table_problems();
  for (const auto& problem : tables) require(!problem.text.empty(), "a table problem says what is wrong");
  const velmora_dat::archive::Problems problems = loaded.validate();
  require(problems.size() == verified.size(), "qpk verify reports what validate() finds");

  const auto opened = QpkReader::open(path);
  require(opened.has_value() == tables.empty(), "open refuses exactly the archives with table problems");
  if (!tables.empty()) {
    require(problems == tables, "validate reports the table problems first");
    require(!opened.error().message().empty(), "a refused archive says why");
    return;
  }
  require(problems == loaded.frame_problems(), "validate of sound tables reports the frames' problems");
  require(opened->entries().size() == loaded.entries().size(), "open and load list the same entries");

  const ReadOutcome outcome = read_every_entry(*opened);
  if (problems.empty()) require(outcome.all_read, "an archive that verifies reads back whole");
  if (outcome.compressed_failed) require(!problems.empty(), "a frame that does not read back fails verification");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora_fuzz::MemfdFile file("qpk_reader_fuzz");
  file.replace(data, size);
  const std::vector<std::string> verified = velmora_tools::qpk::verify_archive(file.path());
  const velmora_dat::DatResult<QpkReader> loaded = QpkReader::load(file.path());
  if (!loaded) {
    require(!loaded.error().message().empty(), "an archive that does not load says why");
    require(!QpkReader::open(file.path()), "an archive that does not load does not open");
    require(!verified.empty(), "an archive that does not load does not verify");
    return 0;
  }
  read_every_entry(*loaded);
  check_verification(*loaded, file.path(), verified);
  return 0;
}
