# Where the programs are built.
set(VELMORA_PROGRAM_DIR ${PROJECT_BINARY_DIR}/bin)

# velmora_library(NAME DIR [DEPS ...]): a static library from every .cpp under DIR.
# Globbing keeps adding a source file a one-file change.
function(velmora_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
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
# into one folder, bin/ under the build tree.
function(velmora_program name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
  add_library(${name}_lib STATIC ${sources})
  target_link_libraries(${name}_lib PUBLIC ${ARGN})
  target_include_directories(${name}_lib PUBLIC ${PROJECT_SOURCE_DIR}/apps)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE ${name}_lib)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_PROGRAM_DIR})
endfunction()

# Every test ends within this bound, so a hung child or loop fails its test instead of stalling
# the run until CI's own limit. The slowest tests (whole-program runs under the sanitizers)
# take a few minutes.
set(VELMORA_TEST_TIMEOUT 600 CACHE STRING "Seconds a single test may run before ctest stops it")

# velmora_test(NAME DIR [DEPS ...]): one GoogleTest executable from every .cpp under DIR.
function(velmora_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VELMORA_BIN_DIR="${VELMORA_PROGRAM_DIR}")
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${VELMORA_TEST_TIMEOUT})
endfunction()
