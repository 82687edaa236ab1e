#include "qpk/archive_source.hpp"

#include "velmora/dat/archive/http_source.hpp"

namespace velmora_tools::qpk {

namespace {

using velmora_dat::archive::ByteSource;

// Whole-table commands read payloads in table order, which is close to file order: a window
// this large serves a few hundred neighbouring entries per request, at a bounded cost in memory.
constexpr std::uint64_t kReadAhead = 8 << 20;

}  // namespace

velmora_dat::DatResult<std::shared_ptr<const ByteSource>> open_archive_source(const std::string& name,
                                                                              ArchiveReading reading) {
  auto source = velmora_dat::archive::is_url(name)
                    ? velmora_dat::archive::open_http_source(
                          name, {reading == ArchiveReading::Whole ? kReadAhead : std::uint64_t{0}})
                    : velmora_dat::archive::open_file_source(name);
  if (!source) return tl::unexpected(source.error());
  return std::shared_ptr<const ByteSource>(std::move(*source));
}

}  // namespace velmora_tools::qpk
