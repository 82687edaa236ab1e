#include <pthread.h>
#include <signal.h>

#include "broken_pipe.hpp"

namespace velmora_dat::archive {

namespace {

// While a request is under way SIGPIPE is held back on this thread, and one raised meanwhile is
// discarded, so the failed write is reported like any other failure.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    const timespec now{};
    if (!already_pending_)
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_, previous_;
  bool already_pending_ = false;
};

}  // namespace

void run_with_broken_pipe_held(const std::function<void()>& request) {
  const SigpipeHeld held;
  request();
}

}  // namespace velmora_dat::archive
