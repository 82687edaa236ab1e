/*
 * Reads and writes environment cells and the records they contain. The three list counts (u8
 * render, u8 portal, u16 cell) are stored together near the start, but each list comes later in
 * the layout, so read keeps the counts in locals until it reaches the lists. Portals are fixed
 * 8-byte records and stabs 32-byte records: a u32 id and a 28-byte Frame. A stab list and a
 * trailer word follow only when their flag bits are set. On writing, each count is narrowed to its
 * stored width, and the write throws if the count does not fit.
 */
#include "velmora/dat/resources/env_cell.hpp"

#include <limits>

#include "resource_io.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::OutputBuffer;
using velmora_common::binary::RecordReader;
using resources::read_records;
using resources::read_u16_list;
using resources::write_u16_list;

// Reads four u16 fields, 8 bytes in all, which matches the record size that EnvCell::read passes
// to read_records.
CellPortal CellPortal::read(ByteCursor& c) {
  RecordReader r(c, "CellPortal");
  CellPortal p;
  p.flags = r.u16("flags");
  p.polygon_id = r.u16("polygon_id");
  p.other_cell_id = r.u16("other_cell_id");
  p.other_portal_id = r.u16("other_portal_id");
  return p;
}

void CellPortal::write(OutputBuffer& out) const {
  out.write_u16(flags);
  out.write_u16(polygon_id);
  out.write_u16(other_cell_id);
  out.write_u16(other_portal_id);
}

Stab Stab::read(ByteCursor& c) {
  RecordReader r(c, "Stab");
  Stab s;
  s.stab_id = r.u32("stab_id");
  s.position = r.record<graphics::Frame>("position");
  return s;
}

void Stab::write(OutputBuffer& out) const {
  out.write_u32(stab_id);
  position.write(out);
}

namespace {

// The count of a list in a field of type Count, or an error at the output position.
template <class Count>
Count narrow_count(const OutputBuffer& out, std::size_t size) {
  // For example, 256 portals exceed the u8 count's maximum of 255 and throw here, before any list
  // bytes are written.
  if (size > std::numeric_limits<Count>::max()) {
    throw BinaryError::custom(out.position(), "out of range integral type conversion attempted");
  }
  return static_cast<Count>(size);
}

}  // namespace

EnvCell EnvCell::read(ByteCursor& c) {
  EnvCell cell;
  cell.id = c.read_u32();
  cell.flags = c.read_u32();
  cell.extra_word = c.read_u32();
  const std::uint8_t render_count = c.read_u8();
  const std::uint8_t portal_count = c.read_u8();
  const std::uint16_t cell_count = c.read_u16();
  // The render list is read before ref_a and ref_b, even though its count is read together with
  // the other two counts.
  cell.render_list = read_u16_list(c, render_count);
  cell.ref_a = c.read_u16();
  cell.ref_b = c.read_u16();
  cell.position = graphics::Frame::read(c);
  cell.portals = read_records<CellPortal>(c, portal_count, 8);
  cell.cell_list = read_u16_list(c, cell_count);
  // The stab count is a u32 that is read only here, and only when the flag is set; a stab is 4 +
  // 28 = 32 bytes.
  if (cell.flags & kHasStabs) cell.stabs = read_records<Stab>(c, c.read_u32(), 32);
  if (cell.flags & kHasTrailer) cell.trailer_word = c.read_u32();
  return cell;
}

void EnvCell::write(OutputBuffer& out) const {
  out.write_u32(id);
  out.write_u32(flags);
  out.write_u32(extra_word);
  out.write_u8(narrow_count<std::uint8_t>(out, render_list.size()));
  out.write_u8(narrow_count<std::uint8_t>(out, portals.size()));
  out.write_u16(narrow_count<std::uint16_t>(out, cell_list.size()));
  write_u16_list(out, render_list);
  out.write_u16(ref_a);
  out.write_u16(ref_b);
  position.write(out);
  for (const CellPortal& portal : portals) portal.write(out);
  write_u16_list(out, cell_list);
  if (flags & kHasStabs) {
    out.write_u32(narrow_count<std::uint32_t>(out, stabs.size()));
    for (const Stab& stab : stabs) stab.write(out);
  }
  // A set flag without a trailer_word writes nothing here, and a trailer_word without the flag is
  // also left out.
  if ((flags & kHasTrailer) && trailer_word) out.write_u32(*trailer_word);
}

tl::expected<EnvCell, BinaryError> EnvCell::unpack(ByteView bytes) { return resources::decode<EnvCell>(bytes); }

tl::expected<Bytes, BinaryError> EnvCell::pack() const { return resources::encode(*this); }

}  // namespace velmora_dat::file_type
