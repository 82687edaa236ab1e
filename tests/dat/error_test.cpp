/*
 * Checks two things about each DatError alternative. The first is its user message, a fixed prefix
 * plus payload with file ids as eight zero-padded uppercase hex digits. The second is its debug
 * rendering, which names the alternative, prints ids in decimal and escapes quotes inside strings.
 * It also checks that the error keeps its payload, which is reached through is<T> and as<T>.
 */
#include "velmora/dat/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmora_dat {
namespace {

using velmora_common::binary::BinaryError;

// One row per alternative, so the loop below checks every rendering the same way.
struct Rendering {
  DatError error;
  const char* message;
  const char* debug;
};

TEST(DatError, MessagesAndDebugRenderings) {
  BinaryError bin = BinaryError::unexpected_end();
  // The added field context follows the base message after "; " in both the message and the debug
  // form.
  bin.add_field_context("block_size", "DatHeader");
  // Worked id: NotFound{0x2A} reads "0000002A" in the message and "42" in the debug form. The
  // quotes in Corruption's payload stay bare in the message but become \" in the debug form.
  const Rendering cases[] = {
      {DatError::Io{IoError::unexpected_eof()}, "IO error: failed to fill whole buffer",
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {DatError::BinRead{bin}, "Binary read error: failed to fill whole buffer; While parsing field 'block_size' in DatHeader",
       "BinRead(\"failed to fill whole buffer; While parsing field 'block_size' in DatHeader\")"},
      {DatError::BinWrite{BinaryError::custom(0x18, "No space left on device")},
       "Binary write error: No space left on device at 0x18", "BinWrite(\"No space left on device at 0x18\")"},
      {DatError::NotFound{0x2A}, "File ID 0000002A not found in provider", "NotFound(42)"},
      {DatError::DuplicateId{0x0100ABCD}, "Duplicate File ID 0100ABCD detected", "DuplicateId(16821197)"},
      {DatError::DuplicateNamespacedId{"eor/cell", 0xFF}, "Duplicate namespaced file eor/cell:000000FF detected",
       "DuplicateNamespacedId { namespace: \"eor/cell\", file_id: 255 }"},
      {DatError::InvalidMagic{"QPK"}, "Invalid magic for format: QPK", "InvalidMagic(\"QPK\")"},
      {DatError::UnsupportedVersion{7}, "Unsupported version: 7", "UnsupportedVersion(7)"},
      {DatError::InvalidNamespace{"namespace label cannot be empty"},
       "Invalid namespace: namespace label cannot be empty", "InvalidNamespace(\"namespace label cannot be empty\")"},
      {DatError::Corruption{"bad \"node\""}, "Corruption detected: bad \"node\"", "Corruption(\"bad \\\"node\\\"\")"},
      {DatError::DecompressionFailed{0xABC}, "Failed to recover compressed file 00000ABC", "DecompressionFailed(2748)"},
      {DatError::PathError{"/x/a.dat", IoError::from_errno(ENOENT)},
       "Failed to open file at /x/a.dat: No such file or directory",
       "PathError { path: \"/x/a.dat\", source: Os { code: 2, kind: NotFound, message: \"No such file or directory\" } }"},
      {DatError::Http{"the server ignores Range requests"}, "HTTP error: the server ignores Range requests",
       "Http(\"the server ignores Range requests\")"},
      {DatError::Other{"x"}, "Other error: x", "Other(\"x\")"},
  };
  // Message and debug are compared separately, so a failure shows which of the two renderings
  // drifted.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// as<T> yields a pointer to the payload only when T is the held alternative; otherwise it yields
// nullptr.
TEST(DatError, KeepsItsPayloads) {
  const DatError path = DatError::PathError{"p", IoError::from_errno(EACCES)};
  const auto* payload = path.as<DatError::PathError>();
  ASSERT_NE(payload, nullptr);
  // The errno value comes back unchanged, and its kind is reported as a name string.
  EXPECT_EQ(payload->source.code(), EACCES);
  EXPECT_EQ(payload->source.kind(), "PermissionDenied");
  EXPECT_FALSE(path.is<DatError::Io>());
  EXPECT_EQ(DatError(DatError::NotFound{1}).as<DatError::PathError>(), nullptr);
  const DatError bin = DatError::BinRead{BinaryError::custom(0x10, "bad")};
  ASSERT_TRUE(bin.is<DatError::BinRead>());
  // An offset given to BinaryError::custom is appended as " at 0x10" after the reason.
  EXPECT_EQ(bin.message(), "Binary read error: bad at 0x10");
  EXPECT_EQ(DatError(DatError::Io{IoError::write_zero()}).message(), "IO error: failed to write whole buffer");
}

}  // namespace
}  // namespace velmora_dat
