# The file tests write their WAV input with libsndfile.
target_link_libraries(${target_name} PRIVATE PkgConfig::SNDFILE)
