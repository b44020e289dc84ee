# The cache tests recompute fingerprints with OpenSSL and hold the compile lock from a second
# process; the file tests write their WAV input with libsndfile.
add_dependencies(${target_name} compile-lock-child)
target_link_libraries(${target_name} PRIVATE OpenSSL::Crypto PkgConfig::SNDFILE)
