# Where the programs are built.
set(VELMORA_PROGRAM_DIR ${PROJECT_BINARY_DIR}/bin)
include(GNUInstallDirs)

# A platform's own forms of system calls sit beside the others as NAME_windows.cpp and
# NAME_posix.cpp; each build compiles the ones for its platform and drops the others.
function(velmora_platform_sources out)
  set(sources ${ARGN})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# A whole POSIX file that has a Windows form of its own under another name (or none) is named in
# the list TARGET_posix_only, relative to the current folder, and left out of the Windows build.
function(velmora_drop_posix_only out target)
  set(sources ${ARGN})
  if(WIN32)
    foreach(file IN LISTS ${target}_posix_only)
      list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endforeach()
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# velmora_library(NAME DIR [DEPS ...]): a static library from every .cpp under DIR.
# Globbing keeps adding a source file a one-file change.
function(velmora_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  velmora_platform_sources(sources ${sources})
  velmora_drop_posix_only(sources ${name} ${sources})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# velmora_program(NAME [DEPS ...]): the program NAME from main.cpp in the current folder, and the
# library NAME_lib from every other .cpp there, which the tests link. The programs are built
# into one folder, bin/ under the build tree, and installed into bin/ under the prefix.
function(velmora_program name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
  velmora_platform_sources(sources ${sources})
  velmora_drop_posix_only(sources ${name}_lib ${sources})
  add_library(${name}_lib STATIC ${sources})
  target_link_libraries(${name}_lib PUBLIC ${ARGN})
  target_include_directories(${name}_lib PUBLIC ${PROJECT_SOURCE_DIR}/apps)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${VELMORA_WINDOWS_RESOURCE})
  target_link_libraries(${name} PRIVATE ${name}_lib)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_PROGRAM_DIR})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Every test ends within this bound, so a hung child or loop fails its test instead of stalling
# the run until CI's own limit. The slowest tests (whole-program runs under the sanitizers)
# take a few minutes.
set(VELMORA_TEST_TIMEOUT 600 CACHE STRING "Seconds a single test may run before ctest stops it")

# velmora_test(NAME DIR [DEPS ...]): one GoogleTest executable from every .cpp under DIR.
function(velmora_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  velmora_platform_sources(sources ${sources})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${VELMORA_WINDOWS_RESOURCE})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VELMORA_BIN_DIR="${VELMORA_PROGRAM_DIR}")
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${VELMORA_TEST_TIMEOUT})
endfunction()
