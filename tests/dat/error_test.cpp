#include "velmora/dat/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmora_dat {
namespace {

using velmora_common::binary::BinaryError;

struct Rendering {
  DatError error;
  const char* message;
  const char* debug;
};

TEST(DatError, MessagesAndDebugRenderings) {
  BinaryError bin = BinaryError::unexpected_end();
  bin.add_field_context("block_size", "DatHeader");
  const Rendering cases[] = {
      {DatError::io(IoError::unexpected_eof()), "IO error: failed to fill whole buffer",
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {DatError::bin_read(bin), "Binary read error: failed to fill whole buffer; While parsing field 'block_size' in DatHeader",
       "BinRead(\"failed to fill whole buffer; While parsing field 'block_size' in DatHeader\")"},
      {DatError::not_found(0x2A), "File ID 0000002A not found in provider", "NotFound(42)"},
      {DatError::duplicate_id(0x0100ABCD), "Duplicate File ID 0100ABCD detected", "DuplicateId(16821197)"},
      {DatError::duplicate_namespaced_id("eor/cell", 0xFF), "Duplicate namespaced file eor/cell:000000FF detected",
       "DuplicateNamespacedId { namespace: \"eor/cell\", file_id: 255 }"},
      {DatError::invalid_magic("QPK"), "Invalid magic for format: QPK", "InvalidMagic(\"QPK\")"},
      {DatError::unsupported_version(7), "Unsupported version: 7", "UnsupportedVersion(7)"},
      {DatError::invalid_namespace("namespace label cannot be empty"),
       "Invalid namespace: namespace label cannot be empty", "InvalidNamespace(\"namespace label cannot be empty\")"},
      {DatError::corruption("bad \"node\""), "Corruption detected: bad \"node\"", "Corruption(\"bad \\\"node\\\"\")"},
      {DatError::decompression_failed(0xABC), "Failed to recover compressed file 00000ABC", "DecompressionFailed(2748)"},
      {DatError::path_error("/x/a.dat", IoError::from_errno(ENOENT)),
       "Failed to open file at /x/a.dat: No such file or directory",
       "PathError { path: \"/x/a.dat\", source: Os { code: 2, kind: NotFound, message: \"No such file or directory\" } }"},
      {DatError::other("x"), "Other error: x", "Other(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DatError, KeepsItsPayloads) {
  const DatError path = DatError::path_error("p", IoError::from_errno(EACCES));
  ASSERT_NE(path.io_error(), nullptr);
  EXPECT_EQ(path.io_error()->code(), EACCES);
  EXPECT_EQ(path.io_error()->kind(), "PermissionDenied");
  EXPECT_EQ(DatError::not_found(1).io_error(), nullptr);
  const DatError bin = DatError::bin_read(BinaryError::custom(0x10, "bad"));
  ASSERT_NE(bin.binary_error(), nullptr);
  EXPECT_EQ(bin.message(), "Binary read error: bad at 0x10");
  EXPECT_EQ(DatError::io(IoError::write_zero()).message(), "IO error: failed to write whole buffer");
}

}  // namespace
}  // namespace velmora_dat
