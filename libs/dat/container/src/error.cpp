/*
 * Renders each DatError alternative in two ways, both by visiting the payload with one lambda per
 * alternative. message() gives a readable sentence, and debug() gives a structured string built
 * from debug_tuple or debug_struct. An alternative added to the error type needs a lambda in both
 * visits, or that visit does not compile. File ids are always printed as eight uppercase hex
 * digits, zero-padded.
 */
#include "velmora/dat/error.hpp"

#include <fmt/format.h>

namespace velmora_dat {

using velmora_common::debug_struct;
using velmora_common::debug_tuple;
using velmora_common::debug_value;
using velmora_common::Overloaded;

std::string DatError::message() const {
  // Nested errors contribute only their own message() text, so an Io, BinRead or BinWrite message
  // reads as a fixed prefix followed by the inner error's wording.
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("IO error: {}", e.error.message()); },
          [](const BinRead& e) { return fmt::format("Binary read error: {}", e.error.message()); },
          [](const BinWrite& e) { return fmt::format("Binary write error: {}", e.error.message()); },
          [](const NotFound& e) { return fmt::format("File ID {:08X} not found in provider", e.id); },
          [](const DuplicateId& e) { return fmt::format("Duplicate File ID {:08X} detected", e.id); },
          [](const DuplicateNamespacedId& e) {
            // The namespace comes first, then a colon and the id: file id 0x2A prints as 0000002A
            // after the colon.
            return fmt::format("Duplicate namespaced file {}:{:08X} detected", e.namespace_, e.file_id);
          },
          [](const InvalidMagic& e) { return fmt::format("Invalid magic for format: {}", e.format); },
          [](const UnsupportedVersion& e) { return fmt::format("Unsupported version: {}", e.version); },
          [](const InvalidNamespace& e) { return fmt::format("Invalid namespace: {}", e.reason); },
          [](const Corruption& e) { return fmt::format("Corruption detected: {}", e.description); },
          [](const DecompressionFailed& e) { return fmt::format("Failed to recover compressed file {:08X}", e.id); },
          [](const PathError& e) { return fmt::format("Failed to open file at {}: {}", e.path, e.source.message()); },
          [](const Http& e) { return fmt::format("HTTP error: {}", e.description); },
          [](const Other& e) { return fmt::format("Other error: {}", e.description); },
      },
      payload());
}

// BinRead and BinWrite hand debug_value their error's message text, while Io hands over the error
// itself.
std::string DatError::debug() const {
  // Single-field alternatives use the tuple form; the two alternatives with two fields use the
  // struct form with named fields.
  return std::visit(
      Overloaded{
          [](const Io& e) { return debug_tuple("Io", {debug_value(e.error)}); },
          [](const BinRead& e) { return debug_tuple("BinRead", {debug_value(e.error.message())}); },
          [](const BinWrite& e) { return debug_tuple("BinWrite", {debug_value(e.error.message())}); },
          [](const NotFound& e) { return debug_tuple("NotFound", {debug_value(e.id)}); },
          [](const DuplicateId& e) { return debug_tuple("DuplicateId", {debug_value(e.id)}); },
          [](const DuplicateNamespacedId& e) {
            // The field is shown as namespace, without the trailing underscore of the member name.
            return debug_struct("DuplicateNamespacedId",
                                {{"namespace", debug_value(e.namespace_)}, {"file_id", debug_value(e.file_id)}});
          },
          [](const InvalidMagic& e) { return debug_tuple("InvalidMagic", {debug_value(e.format)}); },
          [](const UnsupportedVersion& e) { return debug_tuple("UnsupportedVersion", {debug_value(e.version)}); },
          [](const InvalidNamespace& e) { return debug_tuple("InvalidNamespace", {debug_value(e.reason)}); },
          [](const Corruption& e) { return debug_tuple("Corruption", {debug_value(e.description)}); },
          [](const DecompressionFailed& e) { return debug_tuple("DecompressionFailed", {debug_value(e.id)}); },
          [](const PathError& e) {
            // Here source goes to debug_value whole, where message() used only its message text.
            return debug_struct("PathError", {{"path", debug_value(e.path)}, {"source", debug_value(e.source)}});
          },
          [](const Http& e) { return debug_tuple("Http", {debug_value(e.description)}); },
          [](const Other& e) { return debug_tuple("Other", {debug_value(e.description)}); },
      },
      payload());
}

}  // namespace velmora_dat
