find_package(GTest REQUIRED)
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/SonmarkTestSupport.cmake)

# One test executable per folder under Tests/ (Tests/Sonmark/<Area>, Tests/<Program>).
# A folder may add a TestOptions.cmake that tunes its target (extra links, labels).
file(GLOB_RECURSE SONMARK_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/*Tests.cpp)
set(SONMARK_TEST_DIRS "")
foreach(test_file ${SONMARK_TEST_FILES})
  get_filename_component(dir ${test_file} DIRECTORY)
  list(APPEND SONMARK_TEST_DIRS ${dir})
endforeach()
list(REMOVE_DUPLICATES SONMARK_TEST_DIRS)
foreach(dir ${SONMARK_TEST_DIRS})
  if(dir MATCHES "/Tests/Support")
    continue()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/Tests ${dir})
  string(REPLACE "/" "" target_name "${rel}")
  string(REPLACE "-" "" target_name "${target_name}")
  set(target_name "${target_name}Tests")
  file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${target_name} ${dir_sources})
  target_link_libraries(${target_name} PRIVATE SonmarkTestSupport GTest::gtest GTest::gtest_main GTest::gmock)
  set(SONMARK_TEST_LABELS "")
  set(SONMARK_TEST_TIMEOUT 300)
  set(SONMARK_TEST_EXTRA_PROPERTIES "")
  if(EXISTS ${dir}/TestOptions.cmake)
    include(${dir}/TestOptions.cmake)
  endif()
  set(test_properties TIMEOUT ${SONMARK_TEST_TIMEOUT} ENVIRONMENT "SONMARK_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(SONMARK_TEST_LABELS)
    list(APPEND test_properties LABELS "${SONMARK_TEST_LABELS}")
  endif()
  list(APPEND test_properties ${SONMARK_TEST_EXTRA_PROPERTIES})
  gtest_discover_tests(${target_name} DISCOVERY_MODE PRE_TEST PROPERTIES ${test_properties})
endforeach()

# The installed library serves another CMake project: install this build into a temporary
# prefix, build a small consumer against it and run it.
add_test(NAME Install.ConsumerBuildsAgainstTheInstalledLibrary
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/Tests/Install/consumer
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test -DGENERATOR=${CMAKE_GENERATOR}
                 -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DEXPECTED=parakeet-tdt-0.6b-v3-coreml
                 -P ${CMAKE_SOURCE_DIR}/Tests/Install/ConsumerTest.cmake)
set_tests_properties(Install.ConsumerBuildsAgainstTheInstalledLibrary PROPERTIES TIMEOUT 300)
