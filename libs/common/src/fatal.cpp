/*
 * Reports an exception that reached the top as one "Error: ..." line on standard error and returns
 * the fatal exit status. Installed as the terminate handler, it does the same and then ends the
 * process at once.
 */
#include "velmora/common/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "velmora/common/output_file.hpp"

namespace velmora_common {

namespace {

void write_error_line(const char* what) noexcept {
  // Standard output is flushed first, so the error line comes after any output that was already
  // written.
  std::fflush(stdout);
  std::fputs("Error: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

[[noreturn]] void on_terminate() noexcept {
  std::exception_ptr failure = std::current_exception();
  report_escaped(failure ? failure : std::make_exception_ptr(std::logic_error("internal failure")));
  // Static destructors could wait for worker threads that will never finish.
  ::_exit(kFatalExitStatus);
}

}  // namespace

int report_escaped(std::exception_ptr failure) noexcept {
  // Armed temporary outputs are removed before anything is printed.
  abandon_outputs();
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    write_error_line("out of memory");
  } catch (const std::exception& e) {
    write_error_line(e.what());
  } catch (...) {
    write_error_line("unknown failure");
  }
  return kFatalExitStatus;
}

void install_terminate_report() noexcept { std::set_terminate(on_terminate); }

}  // namespace velmora_common
