find_package(benchmark REQUIRED)
# The fixtures come from the test-support library, which needs no GoogleTest.
include(${CMAKE_CURRENT_LIST_DIR}/SonmarkTestSupport.cmake)
# Each Benchmarks/<Name>.cpp becomes the executable <Name>; they are built, not run, by CI.
file(GLOB SONMARK_BENCHMARKS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Benchmarks/*.cpp)
foreach(bench_source ${SONMARK_BENCHMARKS})
  get_filename_component(bench_name ${bench_source} NAME_WE)
  add_executable(${bench_name} ${bench_source})
  target_include_directories(${bench_name} SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
  target_link_libraries(${bench_name} PRIVATE Sonmark SonmarkTestSupport benchmark::benchmark ${TORCH_TARGETS})
  foreach(extra SpeechWorkerCore VoiceHelperCore)
    if(TARGET ${extra})
      target_link_libraries(${bench_name} PRIVATE ${extra})
    endif()
  endforeach()
endforeach()

# The library's side of Benchmarks/onnxruntime-compare.sh, which runs the ONNX Runtime side
# from the project's Python environment: the library never links ONNX Runtime.
add_executable(OnnxRuntimeComparisonDriver ${CMAKE_SOURCE_DIR}/Benchmarks/OnnxRuntimeComparison/LibrarySide.cpp)
target_include_directories(OnnxRuntimeComparisonDriver SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
target_link_libraries(OnnxRuntimeComparisonDriver PRIVATE Sonmark SonmarkTestSupport ${TORCH_TARGETS})
