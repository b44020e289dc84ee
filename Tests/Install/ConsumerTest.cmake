# Installs the build into a temporary prefix, then configures, builds and runs a small project
# that finds the library with find_package(Sonmark) and prints a value from it.
# Run with cmake -P, given BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER, EXPECTED.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${status}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(installed bin/SpeechWorker include/Sonmark/ASR/Parakeet/AsrManager.h include/Sonmark/Platform/Error.h
        include/Sonmark/Platform/ModelRuntime/MLModel.h lib/cmake/Sonmark/SonmarkConfig.cmake)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "the installed copy lacks ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
if(NOT output STREQUAL "${EXPECTED}\n")
  message(FATAL_ERROR "the consumer printed \"${output}\", not \"${EXPECTED}\"")
endif()
message(STATUS "the consumer printed ${output}")
file(REMOVE_RECURSE "${WORK_DIR}")
