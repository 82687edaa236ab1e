// The archive check behind `qpk verify`: every structural rule of the format, and every entry's
// stored bytes recovered and measured against its size.
#pragma once

#include <string>
#include <vector>

namespace velmora_tools::qpk {

// One printable line per problem; empty when the archive is sound. An archive whose header
// still holds the writer's placeholder values is reported as unfinished, and nothing else is
// checked in it.
std::vector<std::string> verify_archive(const std::string& path);

}  // namespace velmora_tools::qpk
