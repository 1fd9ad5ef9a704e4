# velmora_library(<name> DEPS ...): a static library of every src/**/*.cpp beside the calling
# CMakeLists.txt (one folder per module), with its public include/; and one test binary of every
# tests/**/*_test.cpp, which may include shared test headers relative to tests/.
# Extra test-only sources can be passed with TEST_SOURCES, extra test libraries with TEST_DEPS.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(VELMORA_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      velmora_tests(${name}_tests SOURCES ${tests} ${ARG_TEST_SOURCES} DEPS ${name} ${ARG_TEST_DEPS})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endif()
endfunction()

# velmora_test_code(<target>): test code is compiled without optimisation. The code under test
# keeps the build type's flags; the tests' own objects are the larger part of the build and compile
# about twice as fast at -O0, which keeps a clean 2-core build and test within CI's budget.
function(velmora_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# velmora_tests(<name> SOURCES ... DEPS ...): one GoogleTest binary registered with CTest.
# Built as a unity build: its test files are compiled VELMORA_TEST_UNITY_BATCH at a time in one
# translation unit, so the test framework and JSON code are generated once per batch instead of
# once per file. Helpers in a test file's anonymous namespace therefore need names unique in their
# test binary: a clash is a compile error, and an overload of another file's helper may take that
# file's calls (scripts/check-unity-names finds both for every pairing of files).
function(velmora_tests name)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_TEST_UNITY_BATCH})
  # A fixture in a test file's anonymous namespace is fine; included into a unity file it would
  # be reported as if it came from a header.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  velmora_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
endfunction()
