// The Windows build has no `qpk serve`: the server is written against POSIX sockets and signals.
// The command stays in the help so that scripts get a clear answer instead of a usage error.
#include "qpk/serve.hpp"

#include "velmora/cli/output.hpp"

namespace velmora_tools::qpk {

int serve_archive(const ServeOptions&) {
  velmora_cli::error_line("qpk serve is not available in this build (Windows); use the Linux build to serve the explorer");
  return 1;
}

}  // namespace velmora_tools::qpk
