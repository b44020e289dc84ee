# The capture, mixing and process-list code is tested directly, and a test plays audio from
# its own process through libpulse's simple API.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(${target_name} PRIVATE AudioTapCore PkgConfig::PULSE_SIMPLE)

# These tests judge real-time audio; sharing the cores with other tests starves the sound
# server and makes the captured levels drift, so each runs alone.
set(SONMARK_TEST_EXTRA_PROPERTIES RUN_SERIAL TRUE)
