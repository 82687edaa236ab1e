/*
 * Serializes JSON with an indent, replacing invalid UTF-8 rather than throwing.
 */
#include "velmora/cli/columns.hpp"

namespace velmora_cli {

std::string json_text(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velmora_cli
