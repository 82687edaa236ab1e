// The QPK archive format: its layout and constants, written once for the writer, the reader
// and the web reader's generated copy.
//
// A QPK archive holds resources keyed by (namespace, id). Little-endian, packed, absolute offsets:
//
//   header           24 bytes at 0: "QPK\0", version u32 = 2, entry_count u32,
//                    index_offset u64, namespace_table_size u32
//   payloads         from 24, back to back in the order entries were added, no padding
//   namespace table  index_offset - namespace_table_size: group count G u32, then G records of
//                    40 bytes (namespace 32, first entry index u32, entry count u32), in entry
//                    table order, covering the entry table exactly
//   entry table      index_offset, entry_count records of 60 bytes, ending the file: namespace 32,
//                    id u32, file_type u32, offset u64, size u32, stored_size u32, flags u8,
//                    reserved u8 = 0, reserved u16 = 0; sorted by (namespace bytes, id), each
//                    pair at most once
//
// flags 0x01: the stored bytes are one zstd frame (level 3) decompressing to `size` bytes;
// otherwise they are the resource itself. 0x04: rendering data was stripped. Other bits are 0.
// A frame is kept only when strictly shorter than the resource, except one that carries zstd's
// content checksum (the writer's checksum option), which may be as long or longer: readers
// accept any length and hold such a frame to its checksum.
// Until the writer finishes, the header holds entry_count 0, index_offset 0 and table size 0:
// such a file is an unfinished archive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/binary.hpp"

namespace velmora_dat::archive {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;

inline constexpr std::uint8_t kFlagCompressed = 0x01, kFlagPruned = 0x04;
inline constexpr std::size_t kNamespaceGroupSize = 40;
inline constexpr std::size_t kEntryRecordSize = 60;
// The default level; any of zstd's levels 1 to 19 gives frames every reader decodes.
inline constexpr int kCompressionLevel = 3;
inline constexpr int kMinCompressionLevel = 1, kMaxCompressionLevel = 19;

struct QpkHeader {
  static constexpr std::size_t kSize = 24;
  static constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'P', 'K', 0};
  static constexpr std::uint32_t kVersion = 2;

  std::array<std::uint8_t, 4> magic = kMagic;
  std::uint32_t version = kVersion;
  std::uint32_t entry_count = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t namespace_table_size = 0;

  // The placeholder values the writer puts down before it knows the tables.
  bool is_unfinished() const { return entry_count == 0 && index_offset == 0 && namespace_table_size == 0; }

  static QpkHeader read(ByteCursor& cursor);  // throws BinaryError naming the field
  void write(OutputBuffer& out) const;

  friend bool operator==(const QpkHeader&, const QpkHeader&) = default;
};

// The 32-bit fields of the format bound what one archive can hold. The limits are a value so
// tests can shrink them; the defaults are the format's own.
struct QpkLimits {
  std::uint64_t max_entry_size = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t max_entries = std::numeric_limits<std::uint32_t>::max();
  // namespace_table_size = 4 + 40 * groups must fit in u32.
  std::uint64_t max_namespaces = (std::numeric_limits<std::uint32_t>::max() - 4) / kNamespaceGroupSize;
};

// Why one more entry of `data_size` bytes cannot join an archive that already holds `entries`
// entries in `namespaces` namespaces (`new_namespace`: the entry opens one more), or nothing
// when it fits.
std::optional<std::string> entry_limit_violation(const QpkLimits& limits, std::uint64_t data_size,
                                                 std::uint64_t entries, std::uint64_t namespaces, bool new_namespace);

// The names of the flag bits, as every listing spells them (the web reader's copy is generated
// from this table).
struct QpkFlagName {
  std::uint8_t bit;
  std::string_view name;
};
inline constexpr std::array<QpkFlagName, 2> kFlagNames{{{kFlagCompressed, "compressed"}, {kFlagPruned, "pruned"}}};
inline constexpr std::uint8_t kKnownFlags = kFlagCompressed | kFlagPruned;
// "compressed,pruned", "-" for none; unknown bits as one 0xNN word.
[[nodiscard]] std::string flags_text(std::uint8_t flags);
// How messages name an entry: "namespace:0xID", the id in eight upper-case hex digits.
[[nodiscard]] std::string entry_name(std::string_view ns, std::uint32_t id);

}  // namespace velmora_dat::archive
