// A listing's columns, each declared once for the text table and for JSON: a column has a text
// header, a JSON key, or both, and one function per form. The table, the JSON array and the
// JSON lines of a listing are all made from the one list.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/cli/output.hpp"
#include "velmora/cli/text_table.hpp"

namespace velmora_cli {

using OrderedJson = nlohmann::ordered_json;

template <class Row>
struct Column {
  std::string_view header;  // the text table's header; "" when only JSON has the column
  TextTable::Align align = TextTable::Align::Left;
  std::string_view key;  // the JSON key; "" when only the text table has the column
  std::function<std::string(const Row&)> text = {};
  std::function<OrderedJson(const Row&)> json = {};
};

template <class Row>
std::string render_table(std::span<const Column<Row>> columns, std::span<const Row> rows) {
  std::vector<std::pair<std::string, TextTable::Align>> headers;
  for (const Column<Row>& column : columns)
    if (!column.header.empty()) headers.emplace_back(std::string(column.header), column.align);
  TextTable table(std::move(headers));
  for (const Row& row : rows) {
    std::vector<std::string> cells;
    for (const Column<Row>& column : columns)
      if (!column.header.empty()) cells.push_back(column.text(row));
    table.add_row(std::move(cells));
  }
  return table.render();
}

template <class Row>
OrderedJson json_object(std::span<const Column<Row>> columns, const Row& row) {
  OrderedJson object = OrderedJson::object();
  for (const Column<Row>& column : columns)
    if (!column.key.empty()) object[std::string(column.key)] = column.json(row);
  return object;
}

template <class Row>
OrderedJson json_rows(std::span<const Column<Row>> columns, std::span<const Row> rows) {
  OrderedJson array = OrderedJson::array();
  for (const Row& row : rows) array.push_back(json_object(columns, row));
  return array;
}

// How a listing is printed: a table, one indented JSON array, or one compact JSON object per
// line (for `| head` and `jq -c` on hundreds of thousands of rows).
enum class ListingForm { Table, Json, JsonLines };

inline ListingForm listing_form(bool json, bool json_lines) {
  return json_lines ? ListingForm::JsonLines : json ? ListingForm::Json : ListingForm::Table;
}

// The text of one JSON value as the listings print it: indented by `indent`, or compact for -1.
// Texts that are not valid UTF-8 get replacement characters, so every line stays valid JSON.
[[nodiscard]] std::string json_text(const OrderedJson& value, int indent);

// Prints the listing on standard output in `form`.
template <class Row>
void print_listing(std::span<const Column<Row>> columns, std::span<const Row> rows, ListingForm form) {
  switch (form) {
    case ListingForm::Table: write_out(render_table(columns, rows)); return;
    case ListingForm::Json: write_out(json_text(json_rows(columns, rows), 2) + "\n"); return;
    case ListingForm::JsonLines:
      for (const Row& row : rows) write_out(json_text(json_object(columns, row), -1) + "\n");
      return;
  }
}

}  // namespace velmora_cli
