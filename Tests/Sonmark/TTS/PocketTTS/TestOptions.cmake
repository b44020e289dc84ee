# The cloning and file tests write and read WAV files with libsndfile.
target_link_libraries(${target_name} PRIVATE PkgConfig::SNDFILE)
