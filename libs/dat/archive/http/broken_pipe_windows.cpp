#include "broken_pipe.hpp"

namespace velmora_dat::archive {

// Windows has no SIGPIPE: a send on a connection the server closed fails with an error code,
// which the client reports as a failed write.
void run_with_broken_pipe_held(const std::function<void()>& request) { request(); }

}  // namespace velmora_dat::archive
