# The manager tests write their audio files with libsndfile.
target_link_libraries(${target_name} PRIVATE PkgConfig::SNDFILE)
