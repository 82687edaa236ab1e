# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler, POSIX threads variant (so
# std::thread and std::mutex work). The programs are linked statically, so they need no DLL
# beyond Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# zstd built from Debian's source lives in build/windows-deps (scripts/bootstrap); the MinGW
# system root holds the C and C++ runtime.
set(VELMORA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" CACHE PATH
    "Where scripts/bootstrap put zstd built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix} ${VELMORA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries (CLI11, fmt, spdlog, nlohmann-json, utfcpp, tl-expected, GoogleTest's
# sources) are Debian's own. /usr/include is searched after MinGW's headers, never before, so the
# C library's headers always come from MinGW.
set(CMAKE_C_FLAGS_INIT "-idirafter /usr/include")
set(CMAKE_CXX_FLAGS_INIT "-idirafter /usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run through wine's 64-bit loader, which Debian keeps off the PATH.
find_program(VELMORA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELMORA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_WINE64})
endif()
