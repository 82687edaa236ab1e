// Chain reading against a plain model of the block-by-block rules, on hand-made images whose
// chains mix consecutive runs, jumps in both directions, early and late ends, links of 0 and
// links or payloads past the end of the file. The reader fetches predicted runs of blocks in one
// call; whatever it guesses, its results must be the model's, and it may not make more read
// calls than the chain has blocks.
#include <fcntl.h>
#include "velmora/common/windows_posix.hpp"
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "velmora/dat/database.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_dat {
namespace {

using velmora_synth::DatBuilder;
using velmora_synth::TempDir;

std::uint32_t load_u32(const Bytes& image, std::uint64_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | image[at + static_cast<std::uint64_t>(i)];
  return v;
}

void store_u32(Bytes& image, std::uint64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// What a chain read gives: the bytes, or the error's message, whose prefix names its kind.
struct ReadOutcome {
  std::variant<Bytes, std::string> value;
  std::uint64_t blocks = 0;  // blocks visited, the block that supplied the rest included

  bool operator==(const ReadOutcome& other) const { return value == other.value; }
};

ReadOutcome outcome_of(const DatResult<Bytes>& result) {
  if (result) return {*result};
  return {result.error().message()};
}

// The rules, one block at a time, over the image in memory: the link and the payload bytes
// still wanted, stop when the data is complete, a link of 0 supplies the rest straight on. A
// read past the end fails; so does a chain visiting more blocks than the file holds, and a size
// larger than the file.
ReadOutcome model_read(const Bytes& image, std::uint32_t block_size, std::uint32_t offset, std::uint32_t size) {
  const auto eof = [](std::uint64_t blocks) {
    return ReadOutcome{std::string("IO error: failed to fill whole buffer"), blocks};
  };
  if (size == 0) return {Bytes{}};
  if (size > image.size()) return eof(0);
  const std::uint64_t payload = block_size - 4;
  Bytes out;
  std::uint64_t block = offset;
  for (std::uint64_t blocks = 1;; ++blocks) {
    if (blocks > image.size() / block_size + 1)
      return {fmt::format("Corruption detected: block chain at offset 0x{:08X} is longer than the file", offset), blocks};
    const std::uint64_t n = std::min<std::uint64_t>(size - out.size(), payload);
    if (block + 4 + n > image.size()) return eof(blocks);
    const std::uint32_t link = load_u32(image, block);
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(block + 4),
               image.begin() + static_cast<std::ptrdiff_t>(block + 4 + n));
    if (out.size() == size) return {out, blocks};
    if (link == 0) {
      const std::uint64_t rest = size - out.size();
      if (block + 4 + n + rest > image.size()) return eof(blocks);
      const auto from = image.begin() + static_cast<std::ptrdiff_t>(block + 4 + n);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(rest));
      return {out, blocks};
    }
    block = link;
  }
}

// Read system calls made and bytes read by this process so far, from the kernel's I/O
// accounting, which counts a read once it is done: a snapshot leaves out the read that takes it.
// Nothing where the kernel does not keep the accounting.
struct ReadCounters {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
  std::uint64_t own_bytes = 0;  // what reading the snapshot itself read
};

std::optional<std::uint64_t> counter(std::string_view text, std::string_view name) {
  const std::size_t at = text.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text.data() + at + name.size(), text.data() + text.size(), value);
  return value;
}

std::optional<ReadCounters> read_counters_so_far() {
#ifdef _WIN32
  return std::nullopt;  // Windows has no /proc/self/io
#endif
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view all(text, static_cast<std::size_t>(n));
  const auto calls = counter(all, "syscr: "), bytes = counter(all, "rchar: ");
  if (!calls || !bytes) return std::nullopt;
  return ReadCounters{*calls, *bytes, static_cast<std::uint64_t>(n)};
}

// The read calls and bytes of `read` alone, or nothing when they cannot be counted here.
template <class F>
std::optional<ReadCounters> count_reads(F&& read) {
  const auto before = read_counters_so_far();
  read();
  const auto after = read_counters_so_far();
  if (!before || !after) return std::nullopt;
  return ReadCounters{after->calls - before->calls - 1, after->bytes - before->bytes - before->own_bytes};
}

// A DAT image with an empty directory and `slots` blocks of random bytes, into which a test
// lays chains by writing links.
class ChainImage {
 public:
  ChainImage(std::uint32_t block_size, std::size_t slots, std::mt19937& rng) : block_size_(block_size) {
    velmora_synth::DatLayout layout;
    layout.header.block_size = block_size;
    image_ = DatBuilder(layout).bytes();  // the header, root offset 0
    base_ = (image_.size() + block_size - 1) / block_size * block_size;
    image_.resize(base_ + slots * block_size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = DatHeader::kOffset + DatHeader::kSize; i < image_.size(); ++i)
      image_[i] = static_cast<std::uint8_t>(byte(rng));
  }

  std::uint32_t slot(std::size_t i) const { return static_cast<std::uint32_t>(base_ + i * block_size_); }
  void link(std::uint32_t block, std::uint32_t next) { store_u32(image_, block, next); }
  void truncate(std::uint64_t length) { image_.resize(length); }
  const Bytes& bytes() const { return image_; }
  std::uint32_t block_size() const { return block_size_; }

 private:
  std::uint32_t block_size_;
  std::uint64_t base_;
  Bytes image_;
};

class BlockChainTest : public ::testing::Test {
 protected:
  DatDatabase open(const ChainImage& chain) {
    const std::string path = dir_.path(fmt::format("chain{}.dat", ++saved_));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(chain.bytes().data()), static_cast<std::streamsize>(chain.bytes().size()));
    DatResult<DatDatabase> db = DatDatabase::new_(path);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }

  // Reads the chain with the database and checks it against the model, and the read calls
  // against the blocks the model visited (one more for a last block that supplies the rest).
  void expect_model(const ChainImage& chain, std::uint32_t offset, std::uint32_t size, const std::string& label) {
    const DatDatabase db = open(chain);
    const ReadOutcome expected = model_read(chain.bytes(), chain.block_size(), offset, size);
    DatResult<Bytes> got;
    const auto reads = count_reads([&] { got = db.read_file_data(offset, size); });
    const ReadOutcome actual = outcome_of(got);
    EXPECT_EQ(actual, expected) << label;
    if (reads) {
      EXPECT_LE(reads->calls, expected.blocks + 1) << label;
    }
  }

  TempDir dir_;
  int saved_ = 0;
};

// The blocks of one chain: mostly the next free slot, sometimes a jump to a random free one.
std::vector<std::size_t> lay_out_chain(std::size_t blocks, std::size_t slots, double jump_chance, std::mt19937& rng) {
  std::vector<bool> used(slots, false);
  std::uniform_int_distribution<std::size_t> any(0, slots - 1);
  std::bernoulli_distribution jump(jump_chance);
  std::vector<std::size_t> path{any(rng)};
  used[path[0]] = true;
  while (path.size() < blocks) {
    std::size_t next = path.back() + 1;
    if (jump(rng) || next >= slots || used[next])
      do next = any(rng);
      while (used[next]);
    used[next] = true;
    path.push_back(next);
  }
  return path;
}

TEST_F(BlockChainTest, RandomChainsReadExactlyAsBlockByBlock) {
  std::mt19937 rng(20240611);
  struct Shape {
    std::uint32_t block_size;
    std::size_t max_blocks;
  };
  // Small blocks make chains longer than one predicted run (256 blocks).
  const Shape shapes[] = {{16, 700}, {64, 300}, {256, 40}, {1024, 12}};
  for (int round = 0; round < 400; ++round) {
    const Shape shape = shapes[round % 4];
    const std::uint32_t payload = shape.block_size - 4;
    const std::size_t blocks = std::uniform_int_distribution<std::size_t>(1, shape.max_blocks)(rng);
    const std::size_t slots = blocks * 2 + 4;
    ChainImage chain(shape.block_size, slots, rng);
    const double jump_chance = std::array{0.0, 0.02, 0.3, 1.0}[round / 4 % 4];
    const std::vector<std::size_t> path = lay_out_chain(blocks, slots, jump_chance, rng);
    for (std::size_t k = 0; k + 1 < path.size(); ++k) chain.link(chain.slot(path[k]), chain.slot(path[k + 1]));

    // Where the data ends: inside the last block or at its end, or (rarely) beyond the chain.
    std::uint64_t size = std::uint64_t{payload} * blocks - std::uniform_int_distribution<std::uint32_t>(0, payload - 1)(rng);
    std::string damage = "none";
    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
      case 0:  // the last block says "no more" while data is missing: it supplies the rest
        chain.link(chain.slot(path.back()), 0);
        size += std::uniform_int_distribution<std::uint32_t>(1, 3 * shape.block_size)(rng);
        damage = "rest after a link of 0";
        break;
      case 1: {  // an early block says "no more"
        const std::size_t k = std::uniform_int_distribution<std::size_t>(0, path.size() - 1)(rng);
        chain.link(chain.slot(path[k]), 0);
        damage = fmt::format("link 0 at block {}", k);
        break;
      }
      case 2: {  // a link past the end of the file
        const std::size_t k = std::uniform_int_distribution<std::size_t>(0, path.size() - 1)(rng);
        chain.link(chain.slot(path[k]), static_cast<std::uint32_t>(chain.bytes().size() + 8));
        size = std::uint64_t{payload} * blocks + 1;
        damage = fmt::format("link past the end at block {}", k);
        break;
      }
      case 3: {  // the file ends somewhere among the blocks
        const std::uint64_t at =
            std::uniform_int_distribution<std::uint64_t>(chain.slot(0), chain.bytes().size() - 1)(rng);
        chain.truncate(at);
        damage = fmt::format("file cut at {}", at);
        break;
      }
      case 4:  // the last block links back to the first: a cycle
        chain.link(chain.slot(path.back()), chain.slot(path.front()));
        size = chain.bytes().size();
        damage = "cycle";
        break;
      default:  // data ends within the chain; the link after it must not matter
        chain.link(chain.slot(path.back()), static_cast<std::uint32_t>(chain.bytes().size() + 8));
        break;
    }
    expect_model(chain, chain.slot(path.front()), static_cast<std::uint32_t>(size),
                 fmt::format("round {}: block size {}, {} blocks, jump chance {}, size {}, damage: {}", round,
                             shape.block_size, blocks, jump_chance, size, damage));
  }
}

TEST_F(BlockChainTest, AFileCutOffWhereOnlyAGuessWouldReadIsNoError) {
  // The chain jumps back from the block just before the file's cut-off end: a reader that took
  // the blocks to run on would hit the end, yet the chain itself never gets there.
  std::mt19937 rng(7);
  ChainImage chain(64, 8, rng);
  chain.link(chain.slot(6), chain.slot(1));
  chain.link(chain.slot(1), chain.slot(2));
  chain.link(chain.slot(2), chain.slot(3));
  chain.truncate(chain.slot(7) + 10);
  expect_model(chain, chain.slot(6), 60 * 4, "jump back before the end");
  const DatDatabase db = open(chain);
  EXPECT_TRUE(db.read_file_data(chain.slot(6), 60 * 4).has_value());
}

TEST_F(BlockChainTest, ConsecutiveBlocksAreReadInOneCallScatteredOnesOneEach) {
  if (!read_counters_so_far()) GTEST_SKIP() << "the kernel does not count reads here";
  std::mt19937 rng(3);
  // 200 consecutive blocks in one run; 10 blocks, every one a jump.
  ChainImage long_run(16, 210, rng);
  for (std::size_t k = 0; k + 1 < 200; ++k) long_run.link(long_run.slot(k), long_run.slot(k + 1));
  ChainImage scattered(1024, 64, rng);
  const std::size_t order[] = {9, 3, 7, 1, 5, 0, 8, 2, 6, 4};
  for (std::size_t k = 0; k + 1 < std::size(order); ++k) scattered.link(scattered.slot(order[k]), scattered.slot(order[k + 1]));
  const DatDatabase run_db = open(long_run);
  const DatDatabase scattered_db = open(scattered);

  const auto run = count_reads([&] { ASSERT_TRUE(run_db.read_file_data(long_run.slot(0), 12 * 200 - 5)); });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->calls, 1u);
  EXPECT_EQ(run->bytes, 16u * 200 - 5);
  const auto jumps = count_reads([&] { ASSERT_TRUE(scattered_db.read_file_data(scattered.slot(9), 1020 * 10)); });
  ASSERT_TRUE(jumps.has_value());
  EXPECT_EQ(jumps->calls, 10u);
  // The first read bets on all ten blocks; once the bet fails, each read takes one block.
  EXPECT_LE(jumps->bytes, 2u * 1024 * 10);
}

}  // namespace
}  // namespace velmora_dat
