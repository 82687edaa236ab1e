/*
 * Reads a frame as an origin vector followed by an orientation quaternion, and writes the two back
 * in that same order.
 */
#include "velmora/dat/resources/frame.hpp"

namespace velmora_dat::graphics {

Frame Frame::read(velmora_common::binary::ByteCursor& c) {
  velmora_common::binary::RecordReader r(c, "Frame");
  Frame f;
  f.origin = r.record<Vector3>("origin");
  f.orientation = r.record<Quaternion>("orientation");
  return f;
}

void Frame::write(velmora_common::binary::OutputBuffer& out) const {
  origin.write(out);
  orientation.write(out);
}

}  // namespace velmora_dat::graphics
