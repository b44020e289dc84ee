target_link_libraries(${target_name} PRIVATE ModelTranslationHelperCore)
# The program tests run the helper itself.
add_dependencies(${target_name} ModelTranslationHelper)
# Tests that start the program are slow; more shards spread them over the cores.
set(SONMARK_TEST_SHARDS 8)
