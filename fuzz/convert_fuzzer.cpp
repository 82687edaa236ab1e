// Whole conversion of one DAT image. The image's first 320 bytes are never read as DAT data, so
// its first three bytes choose the run's parameters: byte 0 the profile (of the four, by
// remainder), bytes 1 and 2 the boot landblock as an offset from the default. The conversion
// either succeeds or returns an error with a message; either way the input is unchanged.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "dat2qpk/driver.hpp"
#include "dat2qpk/logging.hpp"
#include "fuzz_support.hpp"
#include "memfd_file.hpp"

namespace dat2qpk = velmora_tools::dat2qpk;
using velmora_fuzz::Bytes;
using velmora_fuzz::require;

namespace {

dat2qpk::ArchiveProfile profile_of(const std::uint8_t* data, std::size_t size) {
  static constexpr dat2qpk::ArchiveProfile kProfiles[] = {dat2qpk::ArchiveProfile::Full, dat2qpk::ArchiveProfile::Pruned,
                                                          dat2qpk::ArchiveProfile::Micro, dat2qpk::ArchiveProfile::Boot};
  return kProfiles[size > 0 ? data[0] % 4 : 0];
}

std::uint32_t boot_landblock_of(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t offset = size >= 3 ? std::uint32_t(data[1]) | std::uint32_t(data[2]) << 8 : 0;
  return dat2qpk::kDefaultBootLandblock ^ offset;
}

Bytes contents(int fd) {
  Bytes bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  require(::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "reading the input back");
  return bytes;
}

const std::filesystem::path& output_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("velmora-convert-fuzz-" + std::to_string(::getpid())) / "out.qpk";
  return path;
}

}  // namespace

// One worker keeps a run on one core, so that two targets can share a two-core machine.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("DAT2QPK_THREADS", "1", 0);
  dat2qpk::init_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora_fuzz::MemfdFile input("convert_fuzz");
  input.replace(data, size);
  dat2qpk::Dat2QpkOptions options;
  options.inputs.push_back({.path = input.path(), .namespace_ = std::nullopt});
  options.output = output_path();
  options.profile = profile_of(data, size);
  options.boot_landblock = boot_landblock_of(data, size);
  const dat2qpk::ToolResult<void> result = dat2qpk::run(std::move(options));
  if (!result) require(!result.error().message().empty(), "a failed conversion says why");
  require(contents(input.fd()) == Bytes(data, data + size), "the input is unchanged");
  return 0;
}
