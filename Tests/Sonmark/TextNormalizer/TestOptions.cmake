# The normaliser looks its functions up in the running process. This folder's executable loads
# a fixture library exporting all of them (linked with -rdynamic, as a host embedding the real
# library would be); two more executables load a library with only the three required
# functions, and none at all. Their sources do not end in "Tests.cpp", so the folder scan
# leaves them to this file.
add_library(sonmark_itn_fixture SHARED ${dir}/fixture/FakeNemo.cpp)
add_library(sonmark_itn_fixture_required SHARED ${dir}/fixture/FakeNemo.cpp)
target_compile_definitions(sonmark_itn_fixture_required PRIVATE FAKE_NEMO_REQUIRED_ONLY)
target_link_libraries(${target_name} PRIVATE sonmark_itn_fixture)
target_link_options(${target_name} PRIVATE -rdynamic)

foreach(variant RequiredOnly Unavailable)
  string(TOLOWER ${variant} variant_dir)
  set(variant_target "SonmarkTextNormalizer${variant}Tests")
  file(GLOB variant_sources CONFIGURE_DEPENDS ${dir}/${variant_dir}/*.cpp)
  add_executable(${variant_target} ${variant_sources})
  target_link_libraries(${variant_target} PRIVATE SonmarkTestSupport SonmarkTestMain)
  if(variant STREQUAL "RequiredOnly")
    target_link_libraries(${variant_target} PRIVATE sonmark_itn_fixture_required)
  endif()
  sonmark_add_gtest(${variant_target} "${variant_sources}")
endforeach()
