// Columns of text padded to their widest cell: left-aligned words, right-aligned numbers.
#pragma once

#include <string>
#include <vector>

namespace velmora_cli {

class TextTable {
 public:
  enum class Align { Left, Right };

  explicit TextTable(std::vector<std::pair<std::string, Align>> columns);
  void add_row(std::vector<std::string> cells);
  // Header and rows, two spaces between columns, no trailing spaces, one line each.
  std::string render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<Align> align_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace velmora_cli
