#include "error.hpp"

#include <fmt/format.h>

#include "velmora/common/binary.hpp"

namespace velmora_tools::dat2qpk {

using velmora_common::binary::debug_quote;

std::string ProgressTemplateError::debug() const {
  return fmt::format("TemplateError {{ message: {} }}", debug_quote(message));
}

ToolError ToolError::dat_open(std::filesystem::path path, std::string reason) {
  ToolError e(Kind::DatOpen);
  e.path_ = path.string();
  e.text_ = std::move(reason);
  return e;
}

ToolError ToolError::dat_read(std::uint32_t id, velmora_dat::DatError source) {
  ToolError e(Kind::DatRead);
  e.id_ = id;
  e.source_ = std::move(source);
  return e;
}

ToolError ToolError::qpk_write(std::filesystem::path path, std::string reason) {
  ToolError e(Kind::QpkWrite);
  e.path_ = path.string();
  e.text_ = std::move(reason);
  return e;
}

ToolError ToolError::io(velmora_dat::IoError error) {
  ToolError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

ToolError ToolError::progress_template(ProgressTemplateError error) {
  ToolError e(Kind::ProgressTemplate);
  e.template_ = std::move(error);
  return e;
}

ToolError ToolError::validation(std::string text) {
  ToolError e(Kind::Validation);
  e.text_ = std::move(text);
  return e;
}

ToolError ToolError::asset_derivation(std::string text) {
  ToolError e(Kind::AssetDerivation);
  e.text_ = std::move(text);
  return e;
}

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::DatOpen: return fmt::format("Failed to open DAT database at {}: {}", path_, text_);
    case Kind::DatRead: return fmt::format("Failed to read file 0x{:08X} from DAT: {}", id_, source_.message());
    case Kind::QpkWrite: return fmt::format("Failed to write QPK archive to {}: {}", path_, text_);
    case Kind::Io: return fmt::format("Failed to create output directory: {}", io_.message());
    case Kind::ProgressTemplate: return fmt::format("Progress bar error: {}", template_.message);
    case Kind::Validation: return fmt::format("Validation error: {}", text_);
    case Kind::AssetDerivation: return fmt::format("Failed to derive required asset: {}", text_);
  }
  return {};
}

std::string ToolError::debug() const {
  switch (kind_) {
    case Kind::DatOpen: return fmt::format("DatOpen({}, {})", debug_quote(path_), debug_quote(text_));
    case Kind::DatRead: return fmt::format("DatRead {{ id: {}, source: {} }}", id_, source_.debug());
    case Kind::QpkWrite: return fmt::format("QpkWrite({}, {})", debug_quote(path_), debug_quote(text_));
    case Kind::Io: return fmt::format("Io({})", io_.debug());
    case Kind::ProgressTemplate: return fmt::format("ProgressTemplate({})", template_.debug());
    case Kind::Validation: return fmt::format("Validation({})", debug_quote(text_));
    case Kind::AssetDerivation: return fmt::format("AssetDerivation({})", debug_quote(text_));
  }
  return {};
}

}  // namespace velmora_tools::dat2qpk
