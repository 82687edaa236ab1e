// The archive check behind `qpk verify`: every structural rule of the format, and every entry's
// stored bytes recovered and measured against its size.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

// One printable line per problem; empty when the archive is sound. An archive whose header
// still holds the writer's placeholder values is reported as unfinished, and nothing else is
// checked in it.
std::vector<std::string> verify_archive(const std::string& path);

// The archive loaded as far as its header and tables can be read, without judging the tables,
// or the line verify_archive gives for why it cannot be.
tl::expected<velmora_dat::archive::QpkReader, std::string> open_for_check(const std::string& path);

}  // namespace velmora_tools::qpk
