# The layering test reads the source tree itself.
target_compile_definitions(${target_name} PRIVATE SONMARK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
