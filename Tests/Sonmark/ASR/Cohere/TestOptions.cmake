# The compile-lock tests run a second process.
add_dependencies(${target_name} compile-lock-child)
# A test writes its WAV input with libsndfile.
target_link_libraries(${target_name} PRIVATE PkgConfig::SNDFILE)
