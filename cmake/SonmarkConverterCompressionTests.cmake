# Compressed weights as Apple's converter writes them: a test that runs the tools' Python
# environment (SONMARK_PYTHON, the interpreter scripts/python/env.sh prints) to write the
# packages, so it is registered only when the build is given one.
set(SONMARK_PYTHON "" CACHE FILEPATH "The tools' Python interpreter (scripts/python/env.sh); enables the converter tests")
if(SONMARK_PYTHON)
  add_executable(SonmarkPlatformModelRuntimeMLProgramConverterTests
                 ${CMAKE_SOURCE_DIR}/Tests/Sonmark/Platform/ModelRuntime/MLProgram/Converter/MLProgramConverterCompression.cpp)
  target_link_libraries(SonmarkPlatformModelRuntimeMLProgramConverterTests PRIVATE SonmarkTestSupport SonmarkTestMain)
  target_compile_definitions(SonmarkPlatformModelRuntimeMLProgramConverterTests
                             PRIVATE SONMARK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME SonmarkPlatformModelRuntimeMLProgramConverterTests/converter/compression
           COMMAND SonmarkPlatformModelRuntimeMLProgramConverterTests)
  set_tests_properties(SonmarkPlatformModelRuntimeMLProgramConverterTests/converter/compression PROPERTIES
                       LABELS converter TIMEOUT 3600
                       ENVIRONMENT "SONMARK_PYTHON=${SONMARK_PYTHON};SONMARK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
