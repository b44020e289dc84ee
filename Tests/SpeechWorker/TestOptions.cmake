target_link_libraries(${target_name} PRIVATE SpeechWorkerCore)
# Tests that start the program are slow; more shards spread them over the cores.
set(SONMARK_TEST_SHARDS 10)
