# The audio tests write their input files with libsndfile.
target_link_libraries(${target_name} PRIVATE PkgConfig::SNDFILE)
