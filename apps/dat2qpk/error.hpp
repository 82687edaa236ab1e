// ToolError: the error value of the converter's own operations. Library errors enter it as
// their display text, except a failed file read, which keeps the DatError for its diagnostic.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "velmora/common/error_variant.hpp"
#include "velmora/dat/error.hpp"

namespace velmora_tools::dat2qpk {

// A rejected progress-bar template; carried by ToolError::ProgressTemplate.
struct ProgressTemplateError {
  std::string message;
  std::string debug() const;
};

struct ToolErrorPayloads {
  struct DatOpen { std::string path; std::string reason; };
  struct DatRead { std::uint32_t id; velmora_dat::DatError source; };
  struct QpkWrite { std::string path; std::string reason; };
  struct Io { velmora_dat::IoError error; };  // creating the output directory
  struct ProgressTemplate { ProgressTemplateError error; };
  struct Validation { std::string text; };
  struct AssetDerivation { std::string text; };

  using Payload = std::variant<DatOpen, DatRead, QpkWrite, Io, ProgressTemplate, Validation, AssetDerivation>;
};

// Built from its payload, e.g. `return tl::unexpected(ToolError::Validation{"..."});`.
class ToolError : public velmora_common::ErrorVariant<ToolErrorPayloads> {
 public:
  using ErrorVariant::ErrorVariant;

  // The display form, e.g. "Failed to read file 0x0100002A from DAT: File ID ... not found".
  std::string message() const;
  // The diagnostic form the user sees on failure, e.g. Validation("duplicate namespace ...")
  // or DatRead { id: 42, source: NotFound(42) }.
  std::string debug() const;
};

template <class T>
using ToolResult = tl::expected<T, ToolError>;

}  // namespace velmora_tools::dat2qpk
