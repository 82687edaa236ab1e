// ToolError: the error value of the converter's own operations. Library errors enter it as
// their display text, except a failed file read, which keeps the DatError for its diagnostic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "velmora/dat/error.hpp"

namespace velmora_tools::dat2qpk {

// A rejected progress-bar template; carried by ToolError::ProgressTemplate.
struct ProgressTemplateError {
  std::string message;
  std::string debug() const;
};

class ToolError {
 public:
  enum class Kind { DatOpen, DatRead, QpkWrite, Io, ProgressTemplate, Validation, AssetDerivation };

  static ToolError dat_open(std::filesystem::path path, std::string reason);
  static ToolError dat_read(std::uint32_t id, velmora_dat::DatError source);
  static ToolError qpk_write(std::filesystem::path path, std::string reason);
  static ToolError io(velmora_dat::IoError error);
  static ToolError progress_template(ProgressTemplateError error);
  static ToolError validation(std::string text);
  static ToolError asset_derivation(std::string text);

  Kind kind() const { return kind_; }

  // The display form, e.g. "Failed to read file 0x0100002A from DAT: File ID ... not found".
  std::string message() const;
  // The diagnostic form the user sees on failure, e.g. Validation("duplicate namespace ...")
  // or DatRead { id: 42, source: NotFound(42) }.
  std::string debug() const;

 private:
  explicit ToolError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint32_t id_ = 0;
  std::string path_;  // DatOpen, QpkWrite
  std::string text_;  // reason or text
  velmora_dat::DatError source_ = velmora_dat::DatError::other("");
  velmora_dat::IoError io_ = velmora_dat::IoError::unexpected_eof();
  ProgressTemplateError template_;
};

template <class T>
using ToolResult = tl::expected<T, ToolError>;

}  // namespace velmora_tools::dat2qpk
