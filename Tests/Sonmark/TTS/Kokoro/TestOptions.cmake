# The synthesis tests read their WAV output with libsndfile.
target_link_libraries(${target_name} PRIVATE PkgConfig::SNDFILE)
