// Shared helpers for the archive tests: a scratch directory, file bytes, sample data, and a
// builder that lays out QPK images by hand (including damaged ones) without the writer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "velmora/dat/archive/writer.hpp"

namespace velmora_dat::archive::testing {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            (std::string("qpk_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

using velmora_test::read_bytes;
using velmora_test::write_bytes;

inline std::uint64_t le(const Bytes& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b.at(at + i)} << (8 * i);
  return v;
}

inline void put_le(Bytes& b, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Shrinks a lot under zstd.
inline Bytes compressible(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + (i / 16) % 7);
  return b;
}

// Random bytes: zstd's frame comes out longer than the data.
inline Bytes incompressible(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
  return b;
}

// A reference frame from zstd's one-shot API on a fresh context at level 3, with a content
// checksum when asked.
inline Bytes reference_frame(const Bytes& data, bool checksum = false) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

inline std::array<std::uint8_t, 32> label_bytes(const std::string& label) {
  std::array<std::uint8_t, 32> bytes{};
  std::copy(label.begin(), label.end(), bytes.begin());
  return bytes;
}

// One entry of a hand-built image. Payloads are laid out from offset 24 in list order unless
// `offset` overrides where the record points.
struct RawEntry {
  std::string ns;
  std::uint32_t id = 0;
  Bytes stored;
  std::uint32_t size = 0;
  std::uint8_t flags = 0;
  std::uint32_t file_type = 0;
  std::optional<std::uint64_t> offset;
  std::uint8_t reserved8 = 0;
  std::uint16_t reserved16 = 0;
};

struct RawGroup {
  std::string ns;
  std::uint32_t first, count;
};

// Stored as is.
inline RawEntry raw(const std::string& ns, std::uint32_t id, Bytes data) {
  RawEntry e;
  e.ns = ns;
  e.id = id;
  e.size = static_cast<std::uint32_t>(data.size());
  e.stored = std::move(data);
  return e;
}

// `frame` stored with the compressed flag, claiming `size` bytes.
inline RawEntry raw_frame(const std::string& ns, std::uint32_t id, Bytes frame, std::uint32_t size) {
  RawEntry e = raw(ns, id, std::move(frame));
  e.size = size;
  e.flags = kFlagCompressed;
  return e;
}

inline RawEntry raw_compressed(const std::string& ns, std::uint32_t id, const Bytes& data) {
  return raw_frame(ns, id, reference_frame(data), static_cast<std::uint32_t>(data.size()));
}

// Header, payloads in list order, namespace table, entry table in list order.
inline Bytes build_image(std::vector<RawEntry> entries, const std::vector<RawGroup>& groups) {
  Bytes image(QpkHeader::kSize);
  for (RawEntry& e : entries) {
    if (!e.offset) e.offset = image.size();
    image.insert(image.end(), e.stored.begin(), e.stored.end());
  }
  const std::uint64_t table_start = image.size();
  OutputBuffer tables;
  tables.write_u32(static_cast<std::uint32_t>(groups.size()));
  for (const RawGroup& g : groups) {
    tables.write_bytes(label_bytes(g.ns));
    tables.write_u32(g.first);
    tables.write_u32(g.count);
  }
  const std::uint64_t index_offset = table_start + tables.position();
  for (const RawEntry& e : entries) {
    tables.write_bytes(label_bytes(e.ns));
    tables.write_u32(e.id);
    tables.write_u32(e.file_type);
    tables.write_u64(*e.offset);
    tables.write_u32(e.size);
    tables.write_u32(static_cast<std::uint32_t>(e.stored.size()));
    tables.write_u8(e.flags);
    tables.write_u8(e.reserved8);
    tables.write_u16(e.reserved16);
  }
  image.insert(image.end(), tables.bytes().begin(), tables.bytes().end());
  OutputBuffer header;
  QpkHeader{QpkHeader::kMagic, QpkHeader::kVersion, static_cast<std::uint32_t>(entries.size()), index_offset,
            static_cast<std::uint32_t>(index_offset - table_start)}
      .write(header);
  std::copy(header.bytes().begin(), header.bytes().end(), image.begin());
  return image;
}

}  // namespace velmora_dat::archive::testing
