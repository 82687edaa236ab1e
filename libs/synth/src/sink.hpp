// Where a DatBuilder's image lives: a byte string, or a file written in place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "velmora/common/binary.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_synth::detail {

using velmora_common::binary::ByteView;

class ImageSink {
 public:
  virtual ~ImageSink() = default;
  // Writing past the end extends the image, with zero bytes in any gap.
  virtual void write_at(std::uint64_t offset, ByteView data) = 0;
  // Reads exactly out.size() bytes; throws when the image ends first.
  virtual void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  virtual void truncate(std::uint64_t length) = 0;
  virtual std::uint64_t size() const = 0;
  virtual void close() {}
};

std::unique_ptr<ImageSink> memory_sink();
std::unique_ptr<ImageSink> file_sink(const std::string& path);
// An empty file open for reading and writing; `name` is what failures mention.
std::unique_ptr<ImageSink> file_sink(velmora_common::UniqueFd file, std::string name);

}  // namespace velmora_synth::detail
