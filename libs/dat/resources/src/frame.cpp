#include "velmora/dat/resources/frame.hpp"

namespace velmora_dat::graphics {

using velmora_common::binary::read_field;
using velmora_common::binary::read_record;

Frame Frame::read(velmora_common::binary::ByteCursor& c) {
  return read_record(c, [&] {
    Frame f;
    f.origin = read_field("Frame", "origin", [&] { return Vector3::read(c); });
    f.orientation = read_field("Frame", "orientation", [&] { return Quaternion::read(c); });
    return f;
  });
}

void Frame::write(velmora_common::binary::OutputBuffer& out) const {
  origin.write(out);
  orientation.write(out);
}

}  // namespace velmora_dat::graphics
