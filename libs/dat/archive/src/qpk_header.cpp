/*
 * Reads and writes the fixed archive header, and words why one more entry cannot be added under
 * given limits. read and write handle the same fields in the same order (magic, version, entry
 * count, index offset, namespace table size), so a header that is written and then read back comes
 * out equal.
 */
#include <fmt/format.h>

#include "velmora/dat/archive/writer.hpp"

namespace velmora_dat::archive {

using velmora_common::binary::read_field;
using velmora_common::binary::read_record;

// The field order here must stay the same as in write below; changing one without the other
// misreads every later field.
QpkHeader QpkHeader::read(ByteCursor& cursor) {
  return read_record(cursor, [&] {
    QpkHeader h;
    read_field("QpkHeader", "magic", [&] {
      ByteView bytes = cursor.take(h.magic.size());
      std::copy(bytes.begin(), bytes.end(), h.magic.begin());
    });
    h.version = read_field("QpkHeader", "version", [&] { return cursor.read_u32(); });
    h.entry_count = read_field("QpkHeader", "entry_count", [&] { return cursor.read_u32(); });
    h.index_offset = read_field("QpkHeader", "index_offset", [&] { return cursor.read_u64(); });
    h.namespace_table_size = read_field("QpkHeader", "namespace_table_size", [&] { return cursor.read_u32(); });
    return h;
  });
}

void QpkHeader::write(OutputBuffer& out) const {
  out.write_bytes(magic);
  out.write_u32(version);
  out.write_u32(entry_count);
  out.write_u64(index_offset);
  out.write_u32(namespace_table_size);
}

// The limits are tried in order (size, entry count, namespace count), and only the first one
// broken is reported. An entry count already at the maximum is refused, because one more would
// pass it. The namespace limit only applies when the entry would open a new namespace.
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
