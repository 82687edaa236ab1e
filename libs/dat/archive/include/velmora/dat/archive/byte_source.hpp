// ByteSource: where an archive's bytes come from. The readers know nothing else of a source
// than its length, a validator that changes when its bytes do, and positioned reads, so the
// same rules hold an archive to account whether it is a file or a file on a web server
// (http_source.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "velmora/dat/error.hpp"

namespace velmora_dat::archive {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The source's length in bytes, found when it was opened.
  virtual std::uint64_t size() const = 0;
  // A token that differs whenever the bytes do (a strong ETag), or empty when the source has
  // none it can offer.
  virtual const std::string& validator() const = 0;
  // Fills `out` with the bytes from `offset`. A range past size() fails as a file that ends
  // early does ("failed to fill whole buffer"); a source that cannot deliver says why in its
  // error (DatError::Io for a file, DatError::Http for a server). Safe to call from several
  // threads.
  [[nodiscard]] virtual DatResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// A regular file opened read-only, read with positioned reads. Anything else (a FIFO, a
// folder, a device) is refused as the DAT reader refuses it: DatError::PathError.
[[nodiscard]] DatResult<std::unique_ptr<ByteSource>> open_file_source(const std::string& path);

}  // namespace velmora_dat::archive
