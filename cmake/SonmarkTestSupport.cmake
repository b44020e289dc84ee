include_guard(GLOBAL)
# Test-support library: fixture models, fake servers and helpers shared by the tests and the
# benchmarks. It does not link GoogleTest, so the benchmarks build with the tests switched off.
find_package(PkgConfig REQUIRED)
# Its rooms: fixture networks per family, the ML-program form's converter, the bundle writer, the
# fake hub, observers of model calls, and the helper programs; GoogleTest's main is the tests' own.
file(GLOB_RECURSE SONMARK_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/Support/*.cpp)
list(FILTER SONMARK_TEST_SUPPORT_SOURCES EXCLUDE REGEX ".*/main_[^/]*\\.cpp$")
list(FILTER SONMARK_TEST_SUPPORT_SOURCES EXCLUDE REGEX ".*/Tests/Support/GoogleTest/.*")
add_library(SonmarkTestSupport STATIC ${SONMARK_TEST_SUPPORT_SOURCES})
target_include_directories(SonmarkTestSupport PUBLIC ${CMAKE_SOURCE_DIR}/Tests)
target_include_directories(SonmarkTestSupport SYSTEM PUBLIC ${TORCH_INCLUDE_DIRS})
# cpp-httplib (Debian builds it as a library) backs the fake model hub.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(SonmarkTestSupport PUBLIC Sonmark ${TORCH_TARGETS} PkgConfig::HTTPLIB)
# The converter form of the fixtures: its script and where it keeps packages (the interpreter comes
# from SONMARK_PYTHON in the environment, so that setting it rebuilds nothing).
target_compile_definitions(SonmarkTestSupport PRIVATE
  SONMARK_FIXTURE_CONVERTER_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/python/fixture_converter.py"
  SONMARK_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")

# Tools of the test-support folder: Tests/Support/Programs/main_<tool>.cpp becomes the executable <tool>.
file(GLOB SONMARK_TEST_TOOLS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/Support/Programs/main_*.cpp)
foreach(tool_source ${SONMARK_TEST_TOOLS})
  get_filename_component(tool_name ${tool_source} NAME_WE)
  string(REGEX REPLACE "^main_" "" tool_name ${tool_name})
  add_executable(${tool_name} ${tool_source})
  target_link_libraries(${tool_name} PRIVATE SonmarkTestSupport)
endforeach()
