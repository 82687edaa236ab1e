/*
 * Renders a ToolError in two forms, message() as display text and debug() as the diagnostic form,
 * each by visiting the payload variant with one lambda per alternative through Overloaded.
 * std::visit does not compile unless every alternative is handled, so a new payload type needs a
 * lambda in both visitors. A DatRead nests its source DatError's own message or debug form instead
 * of flattening it to text.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace velmora_tools::dat2qpk {

using velmora_common::debug_struct;
using velmora_common::debug_tuple;
using velmora_common::debug_value;
using velmora_common::Overloaded;

// The diagnostic form is labelled TemplateError, with the message as its one field.
std::string ProgressTemplateError::debug() const { return debug_struct("TemplateError", {{"message", debug_value(message)}}); }

std::string ToolError::message() const {
  return std::visit(
      Overloaded{
          [](const DatOpen& e) { return fmt::format("Failed to open DAT database at {}: {}", e.path, e.reason); },
          [](const DatRead& e) {
            // The id is printed as eight upper-case hex digits with zero padding, e.g. 42 gives
            // 0x0000002A.
            return fmt::format("Failed to read file 0x{:08X} from DAT: {}", e.id, e.source.message());
          },
          [](const QpkWrite& e) { return fmt::format("Failed to write QPK archive to {}: {}", e.path, e.reason); },
          [](const Io& e) { return fmt::format("Failed to create output directory: {}", e.error.message()); },
          [](const ProgressTemplate& e) { return fmt::format("Progress bar error: {}", e.error.message); },
          [](const Validation& e) { return fmt::format("Validation error: {}", e.text); },
          [](const AssetDerivation& e) { return fmt::format("Failed to derive required asset: {}", e.text); },
      },
      payload());
}

std::string ToolError::debug() const {
  return std::visit(
      Overloaded{
          [](const DatOpen& e) { return debug_tuple("DatOpen", {debug_value(e.path), debug_value(e.reason)}); },
          [](const DatRead& e) {
            // Unlike the tuple-style alternatives, DatRead prints named fields, so id and source
            // stay distinguishable.
            return debug_struct("DatRead", {{"id", debug_value(e.id)}, {"source", debug_value(e.source)}});
          },
          [](const QpkWrite& e) { return debug_tuple("QpkWrite", {debug_value(e.path), debug_value(e.reason)}); },
          [](const Io& e) { return debug_tuple("Io", {debug_value(e.error)}); },
          [](const ProgressTemplate& e) { return debug_tuple("ProgressTemplate", {debug_value(e.error)}); },
          [](const Validation& e) { return debug_tuple("Validation", {debug_value(e.text)}); },
          [](const AssetDerivation& e) { return debug_tuple("AssetDerivation", {debug_value(e.text)}); },
      },
      payload());
}

}  // namespace velmora_tools::dat2qpk
