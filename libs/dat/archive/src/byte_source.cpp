/*
 * Opens a local file as a ByteSource whose length is fixed when it is opened, and provides the
 * helpers readers share to fetch byte ranges and the header from any ByteSource. FileSource keeps
 * no file position of its own: every read names its offset, so const reads need no shared cursor.
 */
#include "velmora/dat/archive/byte_source.hpp"

#include <algorithm>

#include "source_reads.hpp"
#include "velmora/common/input_file.hpp"
#include "velmora/common/posix_file.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_dat::archive {

namespace {

namespace posix = velmora_common::posix;

class FileSource final : public ByteSource {
 public:
  // The length is measured once, by open_file_source; size() reports that value, not the file's
  // current length.
  FileSource(velmora_common::UniqueFd file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  // A file replaced by a rename, as dat2qpk replaces its output, leaves this descriptor on the
  // old bytes: nothing can change under a reader, so there is nothing to validate.
  const std::string& validator() const override { return none_; }

  // A failed read becomes DatError::Io, carrying the error from the positional read.
  DatResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (auto done = posix::read_exact_at(file_.get(), out.data(), out.size(), offset); !done)
      return tl::unexpected(DatError::Io{done.error()});
    return {};
  }

 private:
  velmora_common::UniqueFd file_;
  std::uint64_t size_;
  std::string none_;
};

}  // namespace

// A failure to open is a PathError naming the path, while a failure to measure the opened file's
// length is an Io error.
DatResult<std::unique_ptr<ByteSource>> open_file_source(const std::string& path) {
  auto opened = velmora_common::open_regular_input(path);
  if (!opened) return tl::unexpected(DatError::PathError{path, opened.error()});
  auto length = posix::file_length(opened->get());
  if (!length) return tl::unexpected(DatError::Io{length.error()});
  return std::make_unique<FileSource>(std::move(*opened), *length);
}

}  // namespace velmora_dat::archive

namespace velmora_dat::archive::detail {

DatError corrupt(std::string description) { return DatError::Corruption{std::move(description)}; }

DatResult<Bytes> read_bytes(const ByteSource& source, std::uint64_t offset, std::uint64_t length) {
  Bytes bytes;
  // The buffer grows one piece of at most kReadPiece bytes at a time, so a length larger than the
  // source allocates only as far as reads succeed. A length of zero returns an empty buffer
  // without reading.
  while (bytes.size() < length) {
    const std::size_t at = bytes.size();
    const auto piece = static_cast<std::size_t>(std::min(kReadPiece, length - at));
    bytes.resize(at + piece);
    if (auto done = source.read(offset + at, {bytes.data() + at, piece}); !done) return tl::unexpected(done.error());
  }
  return bytes;
}

TableResult<QpkHeader> read_header(const ByteSource& source) {
  const std::uint64_t file_length = source.size();
  // A file shorter than a header yields only its own bytes, and parse_header then refuses it, so
  // no read runs past the end.
  auto head = read_bytes(source, 0, std::min<std::uint64_t>(file_length, QpkHeader::kSize));
  if (!head) return tl::unexpected(read_failure(std::move(head.error())));
  return parse_header(*head, file_length);
}

}  // namespace velmora_dat::archive::detail
