// ResourceNamespace: the label (1 to 32 bytes, no zero byte) under which every resource of one
// input is stored in an archive, held zero-padded in 32 bytes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/dat/error.hpp"

namespace velmora_dat {

class ResourceNamespace {
 public:
  static constexpr std::size_t kMaxLength = 32;

  [[nodiscard]] static DatResult<ResourceNamespace> new_(std::string_view label);

  const std::array<std::uint8_t, kMaxLength>& bytes() const { return bytes_; }
  // The label without its zero padding.
  std::string_view label() const;

  friend auto operator<=>(const ResourceNamespace&, const ResourceNamespace&) = default;
  friend bool operator==(const ResourceNamespace&, const ResourceNamespace&) = default;

 private:
  ResourceNamespace() = default;
  std::array<std::uint8_t, kMaxLength> bytes_{};
};

struct ResourceNamespaceHash {
  std::size_t operator()(const ResourceNamespace& ns) const;
};

}  // namespace velmora_dat
