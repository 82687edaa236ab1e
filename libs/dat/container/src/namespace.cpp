/*
 * Holds a namespace label in a fixed byte array. new_ validates the label and copies it in,
 * label() reads it back up to the first NUL, and the hash covers the whole array.
 */
#include "velmora/dat/namespace.hpp"

#include <cstring>

#include <fmt/format.h>

namespace velmora_dat {

DatResult<ResourceNamespace> ResourceNamespace::new_(std::string_view label) {
  if (label.empty()) return tl::unexpected(DatError::InvalidNamespace{"namespace label cannot be empty"});
  if (label.size() > kMaxLength)
    return tl::unexpected(
        DatError::InvalidNamespace{fmt::format("namespace label '{}' exceeds {} bytes", label, kMaxLength)});
  // A NUL inside the label would be read by label() as its end, so it is rejected.
  if (label.find('\0') != std::string_view::npos)
    return tl::unexpected(DatError::InvalidNamespace{fmt::format("namespace label '{}' contains a NUL byte", label)});
  ResourceNamespace ns;
  std::memcpy(ns.bytes_.data(), label.data(), label.size());
  return ns;
}

std::string_view ResourceNamespace::label() const {
  const char* start = reinterpret_cast<const char*>(bytes_.data());
  // strnlen stops at kMaxLength, so a label that fills the array needs no terminator.
  return std::string_view(start, strnlen(start, kMaxLength));
}

std::size_t ResourceNamespaceHash::operator()(const ResourceNamespace& ns) const {
  // FNV-1a over the 32 bytes: stable across runs, unlike a seeded hash.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : ns.bytes()) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

}  // namespace velmora_dat
