// Linked into every Windows program and test (not through a library, so that it is always
// there): before main, the process is set up as the Linux build behaves.
// - Every file and the standard streams move bytes unchanged (binary mode): the C runtime's
//   default text mode would turn each "\n" written into "\r\n" and end a read at a 0x1A byte.
// - The console shows UTF-8 output as UTF-8 (arguments and paths are UTF-8 through the
//   application manifest, cmake/windows/utf8.manifest).
// - A console standard error interprets the progress bar's virtual-terminal sequences; where it
//   cannot, velmora_common::windows::stderr_is_vt_console() says so and no bar is drawn.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

void enable_virtual_terminal(DWORD which) {
  HANDLE console = ::GetStdHandle(which);
  DWORD mode = 0;
  if (console != INVALID_HANDLE_VALUE && ::GetConsoleMode(console, &mode))
    ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

struct WindowsProcessSetUp {
  WindowsProcessSetUp() {
    _fmode = _O_BINARY;
    ::_setmode(_fileno(stdin), _O_BINARY);
    ::_setmode(_fileno(stdout), _O_BINARY);
    ::_setmode(_fileno(stderr), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    enable_virtual_terminal(STD_OUTPUT_HANDLE);
    enable_virtual_terminal(STD_ERROR_HANDLE);
  }
};

const WindowsProcessSetUp set_up;

}  // namespace
