// The damaged-archive cases both readers share (tests/data/qpk_conformance.json), for the tests
// that hold the program and the archive library to them.
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/common/binary.hpp"

namespace velmora_qpk_test {

inline const nlohmann::json& conformance() {
  static const nlohmann::json cases = [] {
    std::ifstream in(VELMORA_TEST_DATA "/qpk_conformance.json");
    return nlohmann::json::parse(in);
  }();
  return cases;
}

inline velmora_common::binary::Bytes from_hex(const std::string& hex) {
  velmora_common::binary::Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A case's archive: its base with its edits made, cut to its length when it gives one.
inline velmora_common::binary::Bytes archive_of(const nlohmann::json& test) {
  velmora_common::binary::Bytes bytes =
      from_hex(conformance()["bases"][test["base"].get<std::string>()].get<std::string>());
  for (const nlohmann::json& edit : test["edits"]) {
    const velmora_common::binary::Bytes patch = from_hex(edit["hex"].get<std::string>());
    std::copy(patch.begin(), patch.end(), bytes.begin() + edit["at"].get<std::ptrdiff_t>());
  }
  if (test.contains("truncate")) bytes.resize(test["truncate"].get<std::size_t>());
  return bytes;
}

}  // namespace velmora_qpk_test
