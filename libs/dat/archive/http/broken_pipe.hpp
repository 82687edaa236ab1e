// Writing to a connection the server has closed must fail like any other write: on POSIX it
// raises SIGPIPE, which would end the program without a word.
#pragma once

#include <functional>

namespace velmora_dat::archive {

// Runs `request` (one HTTP exchange) with a broken connection reported only through its result.
void run_with_broken_pipe_held(const std::function<void()>& request);

}  // namespace velmora_dat::archive
