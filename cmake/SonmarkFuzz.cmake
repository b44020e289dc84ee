# libFuzzer targets for the readers of outside input, one per Tests/Fuzz/Fuzz<Name>.cpp. They link
# the library itself, which a fuzz build compiles with libFuzzer's coverage instrumentation and
# the sanitizers (see CMakeLists.txt); only the targets take libFuzzer's main.
file(GLOB SONMARK_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/Fuzz/Fuzz*.cpp)
set(SONMARK_FUZZ_TARGETS "")
foreach(source ${SONMARK_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
  # The targets of the ML-program lowering build the modules it lowers into.
  target_include_directories(${name} SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE Sonmark)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  list(APPEND SONMARK_FUZZ_TARGETS ${name})
endforeach()
add_custom_target(fuzz-targets DEPENDS ${SONMARK_FUZZ_TARGETS})
