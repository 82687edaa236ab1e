# The Windows build's libraries, under the target names the Linux build gets from find_package.
# There is no MinGW build of oneTBB, fmt, spdlog or cpp-httplib here: fmt, spdlog and cpp-httplib
# are used in header-only mode, and batches run on plain threads.
set(velmora_header_only_libraries fmt::fmt spdlog::spdlog CLI11::CLI11 tl::expected nlohmann_json::nlohmann_json utf8cpp)
foreach(target IN LISTS velmora_header_only_libraries)
  add_library(${target} INTERFACE IMPORTED)
endforeach()
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
# Log records end with "\n" like every other line the programs write (standard error is in
# binary mode), not spdlog's Windows default "\r\n".
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL [[SPDLOG_EOL="\n"]])
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)

set(VELMORA_ZSTD_STATIC ${VELMORA_WINDOWS_DEPS}/lib/libzstd.a)
if(NOT EXISTS ${VELMORA_ZSTD_STATIC})
  message(FATAL_ERROR "${VELMORA_ZSTD_STATIC} is missing: run scripts/bootstrap, which builds zstd for Windows")
endif()
add_library(zstd::libzstd_shared STATIC IMPORTED)
set_target_properties(zstd::libzstd_shared PROPERTIES
  IMPORTED_LOCATION ${VELMORA_ZSTD_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES ${VELMORA_WINDOWS_DEPS}/include)

# cpp-httplib whole, from Debian's source package (scripts/bootstrap): the binary package's
# /usr/include/httplib.h holds declarations only, for its Linux library. This folder is searched
# before /usr/include (which the toolchain adds with -idirafter), so this httplib.h is the one
# found. It is built without TLS (there is no OpenSSL for Windows here): https:// URLs are refused.
set(VELMORA_HTTPLIB_HEADER ${VELMORA_WINDOWS_DEPS}/include/httplib.h)
if(NOT EXISTS ${VELMORA_HTTPLIB_HEADER})
  message(FATAL_ERROR "${VELMORA_HTTPLIB_HEADER} is missing: run scripts/bootstrap, which fetches cpp-httplib's source for Windows")
endif()
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VELMORA_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

# UTF-8 arguments, paths and console output: every program carries a manifest that selects the
# UTF-8 code page, so the narrow C and Windows APIs take and give UTF-8.
# With it, binary standard streams and a console that takes UTF-8 and the progress bar's escape
# sequences (libs/common/startup/process_windows.cpp), linked into every program and test.
set(VELMORA_WINDOWS_RESOURCE ${PROJECT_SOURCE_DIR}/cmake/windows/utf8.rc
    ${PROJECT_SOURCE_DIR}/libs/common/startup/process_windows.cpp)

# GoogleTest from Debian's sources, built with this compiler.
function(velmora_add_googletest)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()

# The converter's and mkdat's link lines name oneTBB; on Windows their batches run on plain
# threads instead (worker_pool.cpp, mkdat's writer), so the name stands for nothing.
add_library(TBB::tbb INTERFACE IMPORTED)

enable_language(RC)
