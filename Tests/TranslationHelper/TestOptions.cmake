# The tests call the helper's code directly and run the built helper, with a stand-in
# pipeline stage, as child processes.
target_link_libraries(${target_name} PRIVATE TranslationHelperCore)
add_dependencies(${target_name} TranslationHelper apertium-test-stage)
# Tests that start the program are slow; more shards spread them over the cores.
set(SONMARK_TEST_SHARDS 6)
