/*
 * Lays out rows of text in aligned columns. The constructor splits the column specs into headers
 * and alignments. add_row rejects rows whose cell count differs from the header count. render
 * sizes each column to its widest cell in code points, pads each cell on the side its alignment
 * sets, and separates columns with two spaces.
 */
#include "velmora/cli/text_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmora_cli {

namespace {

// Code points, so a UTF-8 label pads to the same width as an ASCII one of as many characters.
std::size_t display_width(const std::string& cell) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, counts
  // as 1.
  return static_cast<std::size_t>(
      std::count_if(cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

TextTable::TextTable(std::vector<std::pair<std::string, Align>> columns) {
  for (auto& [header, align] : columns) {
    headers_.push_back(std::move(header));
    align_.push_back(align);
  }
}

void TextTable::add_row(std::vector<std::string> cells) {
  if (cells.size() != headers_.size()) throw std::logic_error("table row has the wrong number of cells");
  rows_.push_back(std::move(cells));
}

std::string TextTable::render() const {
  std::vector<std::size_t> widths;
  for (const std::string& h : headers_) widths.push_back(display_width(h));
  for (const auto& row : rows_)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));

  std::string out;
  const auto emit = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // widths[c] is already the maximum over the header and every row, so this subtraction never
      // goes below zero.
      const std::string padding(widths[c] - display_width(cells[c]), ' ');
      if (c > 0) line += "  ";
      line += align_[c] == Align::Right ? padding + cells[c] : cells[c] + padding;
    }
    // Drops trailing padding. If the line is all spaces, npos + 1 wraps to 0 and the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + '\n';
  };
  emit(headers_);
  for (const auto& row : rows_) emit(row);
  return out;
}

}  // namespace velmora_cli
