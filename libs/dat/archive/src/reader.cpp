// ZSTD_decompressBound is in zstd's experimental section; libzstd exports it.
#define ZSTD_STATIC_LINKING_ONLY

#include "velmora/dat/archive/reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>  // strnlen
#include <numeric>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora/common/input_file.hpp"
#include "velmora/common/posix_file.hpp"

namespace velmora_dat::archive {

namespace posix = velmora_common::posix;

using velmora_common::binary::BinaryError;

namespace {

std::string entry_name(const QpkEntry& e) { return fmt::format("{}:0x{:08X}", e.ns.label(), e.id); }

auto entry_key(const QpkEntry& e) { return std::tie(e.ns, e.id); }

DatError corrupt(std::string description) { return DatError::Corruption{std::move(description)}; }

// Whether the stored bytes lie between the header and `region_end`, the namespace table's start.
bool in_payload_region(const QpkEntry& e, std::uint64_t region_end) {
  return e.offset >= QpkHeader::kSize && e.offset <= region_end && e.stored_size <= region_end - e.offset;
}

std::optional<std::string> uncompressed_size_mismatch(const QpkEntry& e) {
  if ((e.flags & kFlagCompressed) != 0 || e.stored_size == e.size) return std::nullopt;
  return fmt::format("stored uncompressed, but its stored size {} differs from its size {}", e.stored_size, e.size);
}

// The stored namespace field must be a valid label followed by nothing but zero bytes.
[[nodiscard]] tl::expected<ResourceNamespace, std::string> namespace_from_field(ByteView field) {
  const auto* chars = reinterpret_cast<const char*>(field.data());
  const std::string_view label(chars, strnlen(chars, field.size()));
  auto ns = ResourceNamespace::new_(label);
  if (!ns) return tl::unexpected(ns.error().message());
  if (!std::equal(field.begin(), field.end(), ns->bytes().begin()))
    return tl::unexpected(fmt::format("namespace field of '{}' has bytes after its zero padding", label));
  return *ns;
}

// Why the tables cannot be where the header puts them, or nothing. Every comparison is
// arranged so that no sum can overflow.
std::optional<std::string> table_position_problem(const QpkHeader& h, std::uint64_t file_length) {
  if (h.index_offset > file_length)
    return fmt::format("entry table offset {} lies beyond the end of the {}-byte file", h.index_offset, file_length);
  if (std::uint64_t{h.entry_count} * kEntryRecordSize > file_length - h.index_offset)
    return fmt::format("entry table of {} records at offset {} runs past the end of the {}-byte file", h.entry_count,
                       h.index_offset, file_length);
  if (h.namespace_table_size < 4)
    return fmt::format("namespace table of {} bytes cannot hold its group count", h.namespace_table_size);
  if (h.namespace_table_size > h.index_offset)
    return fmt::format("namespace table of {} bytes ending at offset {} would start before the file",
                       h.namespace_table_size, h.index_offset);
  return std::nullopt;
}

[[nodiscard]] tl::expected<std::vector<QpkNamespaceGroup>, std::string> parse_groups(ByteView table) {
  ByteCursor cursor(table);
  const std::uint32_t count = cursor.read_u32();
  if (count > cursor.remaining() / kNamespaceGroupSize)
    return tl::unexpected(fmt::format("namespace table of {} bytes cannot hold its {} groups", table.size(), count));
  std::vector<QpkNamespaceGroup> groups;
  groups.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    auto ns = namespace_from_field(cursor.take(ResourceNamespace::kMaxLength));
    if (!ns) return tl::unexpected(fmt::format("namespace group {}: {}", k, ns.error()));
    const std::uint32_t first = cursor.read_u32();
    groups.push_back(QpkNamespaceGroup{*ns, first, cursor.read_u32()});
  }
  return groups;
}

[[nodiscard]] tl::expected<QpkEntry, std::string> parse_entry(ByteCursor& cursor) {
  auto ns = namespace_from_field(cursor.take(ResourceNamespace::kMaxLength));
  if (!ns) return tl::unexpected(ns.error());
  QpkEntry e{*ns, 0, 0, 0, 0, 0, 0, 0, 0};
  e.id = cursor.read_u32();
  e.file_type = cursor.read_u32();
  e.offset = cursor.read_u64();
  e.size = cursor.read_u32();
  e.stored_size = cursor.read_u32();
  e.flags = cursor.read_u8();
  e.reserved8 = cursor.read_u8();
  e.reserved16 = cursor.read_u16();
  return e;
}

[[nodiscard]] tl::expected<std::vector<QpkEntry>, std::string> parse_entries(ByteView table) {
  ByteCursor cursor(table);
  std::vector<QpkEntry> entries;
  entries.reserve(table.size() / kEntryRecordSize);
  while (!cursor.at_end()) {
    auto entry = parse_entry(cursor);
    if (!entry) return tl::unexpected(fmt::format("entry {}: {}", entries.size(), entry.error()));
    entries.push_back(*entry);
  }
  return entries;
}

}  // namespace

bool carries_checksum(ByteView frame) {
  ZSTD_frameHeader header;
  return ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0 && header.frameType == ZSTD_frame &&
         header.checksumFlag != 0;
}

namespace {

// Why `frame` cannot be one entry's frame of `size` bytes, checked before any output is sized.
DatResult<void> check_entry_frame(ByteView frame, std::uint64_t size) {
  if (frame.size() < 4 || ByteCursor(frame).read_u32() != ZSTD_MAGICNUMBER)
    return tl::unexpected(corrupt("stored bytes are not a zstd frame"));
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size))
    return tl::unexpected(corrupt(fmt::format("damaged zstd frame: {}", ZSTD_getErrorName(frame_size))));
  if (frame_size != frame.size())
    return tl::unexpected(
        corrupt(fmt::format("zstd frame covers {} of its {} stored bytes", frame_size, frame.size())));
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != size)
    return tl::unexpected(corrupt(fmt::format("zstd frame holds {} bytes, the entry {}", declared, size)));
  const unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  if (bound < size)
    return tl::unexpected(corrupt(fmt::format("zstd frame holds at most {} bytes, the entry {}", bound, size)));
  return {};
}

// Decompresses a checked frame into `out`, which must hold at least one byte (zstd wants a real
// buffer even for nothing); `size` of them are the entry's.
DatResult<void> decompress_checked(ZSTD_DCtx* dctx, ByteView frame, std::uint8_t* out, std::size_t size) {
  const std::size_t got = ZSTD_decompressDCtx(dctx, out, size, frame.data(), frame.size());
  if (ZSTD_isError(got))
    return tl::unexpected(
        corrupt(fmt::format("zstd frame does not decompress to {} bytes: {}", size, ZSTD_getErrorName(got))));
  if (got != size)
    return tl::unexpected(corrupt(fmt::format("zstd frame decompresses to {} bytes, the entry {}", got, size)));
  return {};
}

}  // namespace

// The output buffer is sized only after the frame has shown it can fill it.
DatResult<Bytes> decompress_entry_frame(ZSTD_DCtx* dctx, ByteView frame, std::uint32_t size) {
  if (auto checked = check_entry_frame(frame, size); !checked) return tl::unexpected(checked.error());
  Bytes out(std::max<std::size_t>(size, 1));
  if (auto done = decompress_checked(dctx, frame, out.data(), size); !done) return tl::unexpected(done.error());
  out.resize(size);
  return out;
}

DatResult<void> decompress_entry_frame(ZSTD_DCtx* dctx, ByteView frame, std::span<std::uint8_t> out) {
  if (auto checked = check_entry_frame(frame, out.size()); !checked) return checked;
  std::uint8_t none = 0;
  return decompress_checked(dctx, frame, out.empty() ? &none : out.data(), out.size());
}

DatResult<QpkReader> QpkReader::open(const std::string& path) {
  auto reader = load(path);
  if (!reader) return reader;
  if (std::vector<std::string> problems = reader->table_problems(); !problems.empty())
    return tl::unexpected(corrupt(fmt::format("{}", fmt::join(problems, "; "))));
  return reader;
}

DatResult<QpkReader> QpkReader::load(const std::string& path) {
  QpkReader reader;
  auto opened = velmora_common::open_regular_input(path);
  if (!opened) return tl::unexpected(DatError::PathError{path, opened.error()});
  reader.file_ = std::move(*opened);
  auto length = posix::file_length(reader.file_.get());
  if (!length) return tl::unexpected(DatError::Io{length.error()});
  reader.file_length_ = *length;
  if (auto loaded = reader.load_header().and_then([&] { return reader.load_tables(); }); !loaded)
    return tl::unexpected(loaded.error());
  return reader;
}

DatResult<void> QpkReader::load_header() {
  if (file_length_ < QpkHeader::kSize)
    return tl::unexpected(
        corrupt(fmt::format("file of {} bytes is shorter than the {}-byte header", file_length_, QpkHeader::kSize)));
  auto head = read_at(0, QpkHeader::kSize);
  if (!head) return tl::unexpected(head.error());
  try {
    ByteCursor cursor(*head);
    header_ = QpkHeader::read(cursor);
  } catch (const BinaryError& e) {
    return tl::unexpected(DatError::BinRead{e});
  }
  if (header_.magic != QpkHeader::kMagic) return tl::unexpected(DatError::InvalidMagic{"QPK"});
  if (header_.version != QpkHeader::kVersion) return tl::unexpected(DatError::UnsupportedVersion{header_.version});
  if (header_.is_unfinished()) return tl::unexpected(corrupt("unfinished archive"));
  if (auto problem = table_position_problem(header_, file_length_)) return tl::unexpected(corrupt(*problem));
  return {};
}

DatResult<void> QpkReader::load_tables() {
  auto namespace_table = read_at(namespace_table_start(), header_.namespace_table_size);
  if (!namespace_table) return tl::unexpected(namespace_table.error());
  auto groups = parse_groups(*namespace_table);
  if (!groups) return tl::unexpected(corrupt(groups.error()));
  groups_ = std::move(*groups);

  auto entry_table = read_at(header_.index_offset, std::uint64_t{header_.entry_count} * kEntryRecordSize);
  if (!entry_table) return tl::unexpected(entry_table.error());
  auto entries = parse_entries(*entry_table);
  if (!entries) return tl::unexpected(corrupt(entries.error()));
  entries_ = std::move(*entries);
  sorted_ = std::adjacent_find(entries_.begin(), entries_.end(), [](const QpkEntry& a, const QpkEntry& b) {
              return entry_key(a) >= entry_key(b);
            }) == entries_.end();
  return {};
}

// Callers bound `length` by the file's length first, so this never allocates more than the
// file holds.
DatResult<Bytes> QpkReader::read_at(std::uint64_t offset, std::uint64_t length) const {
  Bytes bytes(static_cast<std::size_t>(length));
  if (auto done = posix::read_exact_at(file_.get(), bytes.data(), bytes.size(), offset); !done)
    return tl::unexpected(DatError::Io{done.error()});
  return bytes;
}

const QpkEntry* QpkReader::find(std::string_view ns, std::uint32_t id) const {
  auto key = ResourceNamespace::new_(ns);
  if (!key) return nullptr;
  const auto wanted = std::tie(*key, id);
  auto it = sorted_ ? std::lower_bound(entries_.begin(), entries_.end(), wanted,
                                       [](const QpkEntry& e, const auto& k) { return entry_key(e) < k; })
                    : std::find_if(entries_.begin(), entries_.end(),
                                   [&](const QpkEntry& e) { return entry_key(e) == wanted; });
  return it != entries_.end() && entry_key(*it) == wanted ? &*it : nullptr;
}

// Corruption here and in read_checked carries only the reason; read() and validate() say which
// entry it is.
DatResult<Bytes> QpkReader::read_stored(const QpkEntry& e) const {
  if (e.stored_size > file_length_ || e.offset > file_length_ - e.stored_size)
    return tl::unexpected(
        corrupt(fmt::format("stored bytes at offset {} ({} bytes) run past the end of the {}-byte file", e.offset,
                            e.stored_size, file_length_)));
  if (auto mismatch = uncompressed_size_mismatch(e)) return tl::unexpected(corrupt(*mismatch));
  return read_at(e.offset, e.stored_size);
}

DatResult<Bytes> QpkReader::read_checked(const QpkEntry& e, ZSTD_DCtx* dctx) const {
  auto stored = read_stored(e);
  if (!stored || (e.flags & kFlagCompressed) == 0) return stored;
  return decompress_entry_frame(dctx, *stored, e.size);
}

DatResult<Bytes> QpkReader::read(const QpkEntry& entry) const {
  ZstdDCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return tl::unexpected(DatError::Other{"cannot allocate a zstd decompression context"});
  auto bytes = read_checked(entry, dctx.get());
  if (!bytes)
    if (const auto* corruption = bytes.error().as<DatError::Corruption>())
      return tl::unexpected(corrupt(fmt::format("entry {}: {}", entry_name(entry), corruption->description)));
  return bytes;
}

DatResult<void> QpkReader::read_stored(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > file_length_ || out.size() > file_length_ - offset)
    return tl::unexpected(corrupt(fmt::format("bytes at offset {} ({} bytes) run past the end of the {}-byte file",
                                              offset, out.size(), file_length_)));
  if (auto done = posix::read_exact_at(file_.get(), out.data(), out.size(), offset); !done)
    return tl::unexpected(DatError::Io{done.error()});
  return {};
}

tl::expected<Bytes, std::string> QpkReader::read_entry_checked(std::size_t index) const {
  ZstdDCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return tl::unexpected(std::string("cannot allocate a zstd decompression context"));
  auto bytes = read_checked(entries_[index], dctx.get());
  if (!bytes) return tl::unexpected(entry_problem(index, bytes.error()));
  return std::move(*bytes);
}

std::vector<std::string> QpkReader::table_problems() const {
  std::vector<std::string> problems;
  check_layout(problems);
  check_order(problems);
  check_groups(problems);
  check_entries(problems);
  check_payload_region(problems);
  return problems;
}

std::vector<std::string> QpkReader::frame_problems() const {
  std::vector<std::string> problems;
  check_frames(problems);
  return problems;
}

std::vector<std::string> QpkReader::validate() const { return verify().problems; }

QpkVerification QpkReader::verify() const {
  QpkVerification verification{table_problems(), std::nullopt};
  if (verification.problems.empty()) verification.checksummed = check_frames(verification.problems);
  return verification;
}

std::string QpkReader::entry_problem(std::size_t index, const DatError& error) const {
  const auto* corruption = error.as<DatError::Corruption>();
  return fmt::format("entry {} ({}): {}", index, entry_name(entries_[index]),
                     corruption ? corruption->description : error.message());
}

void QpkReader::check_layout(std::vector<std::string>& problems) const {
  const std::uint64_t table_start = namespace_table_start();
  if (table_start < QpkHeader::kSize)
    problems.push_back(
        fmt::format("namespace table starts at offset {}, inside the {}-byte header", table_start, QpkHeader::kSize));
  const std::uint64_t expected_size = 4 + std::uint64_t{kNamespaceGroupSize} * groups_.size();
  if (header_.namespace_table_size != expected_size)
    problems.push_back(fmt::format("namespace table is {} bytes; its {} groups take {}", header_.namespace_table_size,
                                   groups_.size(), expected_size));
  const std::uint64_t table_end = header_.index_offset + std::uint64_t{kEntryRecordSize} * entries_.size();
  if (table_end != file_length_)
    problems.push_back(fmt::format("entry table ends at offset {}, but the file is {} bytes", table_end, file_length_));
}

void QpkReader::check_order(std::vector<std::string>& problems) const {
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entry_key(entries_[i - 1]) > entry_key(entries_[i]))
      problems.push_back(fmt::format("entry {} ({}) is out of order after entry {} ({})", i, entry_name(entries_[i]),
                                     i - 1, entry_name(entries_[i - 1])));
  }
  // Repeats need not be neighbours in an unsorted table: find them in a sorted copy of the order.
  std::vector<std::size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entry_key(entries_[a]) < entry_key(entries_[b]); });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const QpkEntry& earlier = entries_[order[k - 1]];
    if (entry_key(earlier) == entry_key(entries_[order[k]]))
      problems.push_back(fmt::format("entry {} repeats {} of entry {}", order[k], entry_name(earlier), order[k - 1]));
  }
}

void QpkReader::check_groups(std::vector<std::string>& problems) const {
  const std::uint64_t entry_count = entries_.size();
  std::uint64_t expected_first = 0;
  std::uint64_t checked_end = 0;  // entries below this were matched against a group already
  std::set<ResourceNamespace> seen;
  for (std::size_t k = 0; k < groups_.size(); ++k) {
    const QpkNamespaceGroup& g = groups_[k];
    const std::string_view label = g.ns.label();
    if (g.first != expected_first)
      problems.push_back(
          fmt::format("namespace group {} ({}) starts at entry {}, expected {}", k, label, g.first, expected_first));
    if (g.count == 0) problems.push_back(fmt::format("namespace group {} ({}) is empty", k, label));
    const std::uint64_t end = std::uint64_t{g.first} + g.count;
    if (end > entry_count)
      problems.push_back(fmt::format("namespace group {} ({}) runs past the {}-entry table", k, label, entry_count));
    for (std::uint64_t i = std::max<std::uint64_t>(g.first, checked_end); i < std::min(end, entry_count); ++i) {
      if (entries_[i].ns != g.ns)
        problems.push_back(
            fmt::format("entry {} ({}) lies in namespace group {} ({})", i, entry_name(entries_[i]), k, label));
    }
    checked_end = std::max(checked_end, end);
    if (!seen.insert(g.ns).second)
      problems.push_back(fmt::format("namespace group {} repeats namespace {}", k, label));
    else if (k > 0 && g.ns < groups_[k - 1].ns)
      problems.push_back(fmt::format("namespace group {} ({}) is out of order after group {} ({})", k, label, k - 1,
                                     groups_[k - 1].ns.label()));
    expected_first = end;
  }
  if (expected_first != entry_count)
    problems.push_back(
        fmt::format("namespace groups end at entry {}, but the table holds {} entries", expected_first, entry_count));
}

void QpkReader::check_entries(std::vector<std::string>& problems) const {
  const std::uint64_t region_end = namespace_table_start();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const QpkEntry& e = entries_[i];
    const std::string name = entry_name(e);
    if ((e.flags & ~kKnownFlags) != 0)
      problems.push_back(fmt::format("entry {} ({}) has unknown flag bits 0x{:02X}", i, name, e.flags & ~kKnownFlags));
    if (e.reserved8 != 0 || e.reserved16 != 0)
      problems.push_back(fmt::format("entry {} ({}) has non-zero reserved bytes", i, name));
    if (!in_payload_region(e, region_end)) {
      problems.push_back(fmt::format("entry {} ({}) stores {} bytes at offset {}, outside the payload region [{}, {})",
                                     i, name, e.stored_size, e.offset, QpkHeader::kSize, region_end));
      continue;
    }
    if (auto mismatch = uncompressed_size_mismatch(e))
      problems.push_back(fmt::format("entry {} ({}): {}", i, name, *mismatch));
  }
}

// Only called on tables without problems: every entry lies inside the file.
std::uint64_t QpkReader::check_frames(std::vector<std::string>& problems) const {
  ZstdDCtxPtr dctx(ZSTD_createDCtx());
  std::uint64_t checksummed = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const QpkEntry& e = entries_[i];
    if ((e.flags & kFlagCompressed) == 0) continue;  // nothing to decode: the stored bytes are the resource
    if (!dctx) {
      problems.push_back("cannot allocate a zstd decompression context");
      return checksummed;
    }
    auto bytes = read_stored(e).and_then([&](Bytes&& stored) {
      if (carries_checksum(stored)) ++checksummed;
      return decompress_entry_frame(dctx.get(), stored, e.size);
    });
    if (!bytes) problems.push_back(entry_problem(i, bytes.error()));
  }
  return checksummed;
}

// Payloads fill the region between the header and the namespace table back to back: a byte
// that belongs to no entry or to two of them is damage. Entries outside the region were
// reported already; empty ones occupy nothing.
void QpkReader::check_payload_region(std::vector<std::string>& problems) const {
  const std::uint64_t region_end = namespace_table_start();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const QpkEntry& e = entries_[i];
    if (e.stored_size > 0 && in_payload_region(e, region_end)) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(entries_[a].offset, a) < std::tie(entries_[b].offset, b);
  });
  std::uint64_t covered = QpkHeader::kSize;
  std::size_t previous = 0;
  for (std::size_t i : order) {
    const QpkEntry& e = entries_[i];
    if (e.offset > covered)
      problems.push_back(fmt::format("payload bytes [{}, {}) belong to no entry", covered, e.offset));
    else if (e.offset < covered)
      problems.push_back(fmt::format("entry {} ({}) at offset {} overlaps the stored bytes of entry {} ({})", i,
                                     entry_name(e), e.offset, previous, entry_name(entries_[previous])));
    if (e.offset + e.stored_size > covered) {
      covered = e.offset + e.stored_size;
      previous = i;
    }
  }
  if (covered < region_end)
    problems.push_back(fmt::format("payload bytes [{}, {}) belong to no entry", covered, region_end));
}

}  // namespace velmora_dat::archive
