// The last line of defence of every program's main: whatever escapes the work (running out of
// memory, a thread that cannot be started, a file-system failure) ends the run as a failure with
// one "Error: ..." line and status 1, never as an abort. Exceptions that cannot be caught where
// they are thrown (on a worker thread, through a noexcept function) reach std::terminate, whose
// handler does the same.
#pragma once

#include <exception>

namespace velmora_common {

inline constexpr int kFatalExitStatus = 1;

// Removes the run's temporary outputs, writes "Error: <what>" to standard error and returns
// kFatalExitStatus. Allocates nothing, so it works when memory has run out.
int report_escaped(std::exception_ptr failure) noexcept;

// Makes std::terminate report like report_escaped and exit with kFatalExitStatus.
void install_terminate_report() noexcept;

template <class Work>
int run_guarded(Work&& work) noexcept {
  install_terminate_report();
  try {
    return work();
  } catch (...) {
    return report_escaped(std::current_exception());
  }
}

}  // namespace velmora_common
