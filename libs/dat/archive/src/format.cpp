/*
 * Serializes the archive header field by field, in one order shared by reading and writing. Checks
 * whether one more entry still fits a writer's limits. Formats flags and entry names for messages.
 */
#include <fmt/format.h>

#include "velmora/dat/archive/format.hpp"

namespace velmora_dat::archive {

// Fields are read in the same order write emits them, and each read is labelled for RecordReader's
// messages.
QpkHeader QpkHeader::read(ByteCursor& cursor) {
  velmora_common::binary::RecordReader r(cursor, "QpkHeader");
  QpkHeader h;
  const ByteView magic = r.bytes("magic", h.magic.size());
  std::copy(magic.begin(), magic.end(), h.magic.begin());
  h.version = r.u32("version");
  h.entry_count = r.u32("entry_count");
  h.index_offset = r.u64("index_offset");
  h.namespace_table_size = r.u32("namespace_table_size");
  return h;
}

void QpkHeader::write(OutputBuffer& out) const {
  out.write_bytes(magic);
  out.write_u32(version);
  out.write_u32(entry_count);
  out.write_u64(index_offset);
  out.write_u32(namespace_table_size);
}

// The first broken rule wins, checked as size, then entry count, then namespace count. Here
// `entries` is the count before adding, and the namespace limit applies only when the entry opens
// a new namespace.
std::optional<std::string> entry_limit_violation(const QpkLimits& limits, std::uint64_t data_size,
                                                 std::uint64_t entries, std::uint64_t namespaces, bool new_namespace) {
  if (data_size > limits.max_entry_size)
    return fmt::format("its {} bytes exceed the {}-byte limit of an archive entry", data_size, limits.max_entry_size);
  if (entries >= limits.max_entries)
    return fmt::format("the archive already holds {} entries, the most its header can count", entries);
  if (new_namespace && namespaces >= limits.max_namespaces)
    return fmt::format("the archive already holds {} namespaces, the most its namespace table can record", namespaces);
  return std::nullopt;
}

}  // namespace velmora_dat::archive

namespace velmora_dat::archive {

// Known flags are named in kFlagNames order and joined by commas, and any unknown bits are
// appended as one hex byte. No flags gives "-", and unknown bits 0x80 alone give "0x80".
std::string flags_text(std::uint8_t flags) {
  std::string text;
  const auto append = [&](std::string_view word) {
    if (!text.empty()) text += ',';
    text += word;
  };
  for (const QpkFlagName& flag : kFlagNames)
    if (flags & flag.bit) append(flag.name);
  if (const std::uint8_t unknown = flags & ~kKnownFlags) append(fmt::format("0x{:02X}", unknown));
  return text.empty() ? "-" : text;
}

// The id is padded to eight hex digits, so namespace "a" with id 255 gives "a:0x000000FF".
std::string entry_name(std::string_view ns, std::uint32_t id) { return fmt::format("{}:0x{:08X}", ns, id); }

}  // namespace velmora_dat::archive
