// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes away. Tests write their DAT files and archives here.
#pragma once

#include <string>
#include <string_view>

namespace velmora_synth {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& root() const { return root_; }
  // root/name; nothing is created.
  std::string path(std::string_view name) const;

 private:
  std::string root_;
};

}  // namespace velmora_synth
