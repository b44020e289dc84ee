find_package(GTest REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/SonmarkTestSupport.cmake)

# Every test executable's main: runs all its tests, or the shard ctest names.
add_library(SonmarkTestMain OBJECT ${CMAKE_SOURCE_DIR}/Tests/Support/GoogleTest/TestMain.cpp)
target_link_libraries(SonmarkTestMain PUBLIC GTest::gtest GTest::gmock)

# Registers a test executable with ctest as a few shards, each one process running every
# count-th test. A process per test would spend most of the suite's time loading libtorch; one
# process per executable would leave cores idle behind the largest folders. Tests are counted
# from the sources unless SONMARK_TEST_SHARDS fixes the number (folders of a few slow tests that
# start programs); the shards take SONMARK_TEST_LABELS, SONMARK_TEST_EXTRA_PROPERTIES and a
# timeout scaled from SONMARK_TEST_TIMEOUT (one test's budget).
function(sonmark_add_gtest target sources)
  set(form "${ARGV2}")
  set(test_count 0)
  foreach(source ${sources})
    file(STRINGS ${source} test_lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH test_lines lines)
    math(EXPR test_count "${test_count} + ${lines}")
  endforeach()
  if(SONMARK_TEST_SHARDS)
    set(shards ${SONMARK_TEST_SHARDS})
  else()
    math(EXPR shards "(${test_count} + 7) / 8")
    if(shards LESS 1)
      set(shards 1)
    elseif(shards GREATER 8)
      set(shards 8)
    endif()
  endif()
  math(EXPR shard_timeout "${SONMARK_TEST_TIMEOUT} * 3")
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(name "${target}/${index}")
    set(environment "SONMARK_BINARY_DIR=${CMAKE_BINARY_DIR};SONMARK_TEST_SHARD=${index}/${shards}")
    set(labels ${SONMARK_TEST_LABELS})
    if(form)
      set(name "${target}/${form}/${index}")
      list(APPEND environment "SONMARK_FIXTURE_FORM=${form}")
    endif()
    if(form STREQUAL "converter")
      list(APPEND environment "SONMARK_PYTHON=${SONMARK_PYTHON}")
      list(APPEND labels converter)
    endif()
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${shard_timeout} ENVIRONMENT "${environment}")
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}")
    endif()
    if(SONMARK_TEST_EXTRA_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${SONMARK_TEST_EXTRA_PROPERTIES})
    endif()
  endforeach()
endfunction()

# Folders whose tests run the model families: they run a second time with every fixture bundle
# written as the same networks in compiled ML programs, the form the hub serves.
#
# With SONMARK_PYTHON (the tools' interpreter, `bash scripts/python/env.sh` prints it) they run a
# third time, as `<target>/converter/<shard>` labelled `converter`, on fixtures that Apple's
# converter (coremltools, through scripts/python/fixture_converter.py) writes and the library
# compiles: `ctest -L converter` runs that form alone (scripts/test-converter.sh). Other tests that
# need the environment take the same label and read the interpreter from the SONMARK_PYTHON
# environment variable that these shards are given. Without it nothing here needs Python.
# The converter form covers the folders listed here (each exactly, not its subfolders); a
# family's folder joins once its fixtures convert.
set(SONMARK_PYTHON "" CACHE FILEPATH "Python of the tools' environment; enables the converter form of the tests")
set(SONMARK_CONVERTER_FORM_DIRS Sonmark/VAD Sonmark/ASR Sonmark/ASR/Parakeet Sonmark/ASR/Granite Sonmark/ASR/Cohere
                                Sonmark/ASR/Nemotron Sonmark/ASR/Qwen3 Sonmark/Vocabulary Sonmark/Streaming
                                TranslationHelper VoiceHelper SpeechWorker ModelTranslationHelper
                                Sonmark/Diarizer Sonmark/Diarizer/LSEEND Sonmark/Diarizer/Sortformer
                                Sonmark/Diarizer/Streaming Sonmark/Diarizer/Offline
                                Sonmark/TTS Sonmark/TTS/TextFrontEnd Sonmark/TTS/Kokoro Sonmark/TTS/PocketTTS)
set(SONMARK_BOTH_FORMS_DIRS Sonmark/ASR Sonmark/Diarizer Sonmark/TTS Sonmark/VAD Sonmark/Vocabulary Sonmark/Streaming
                            SpeechWorker VoiceHelper TranslationHelper ModelTranslationHelper)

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
  target_link_libraries(${target_name} PRIVATE SonmarkTestSupport SonmarkTestMain)
  set(SONMARK_TEST_LABELS "")
  set(SONMARK_TEST_TIMEOUT 300)
  set(SONMARK_TEST_SHARDS "")
  set(SONMARK_TEST_EXTRA_PROPERTIES "")
  if(EXISTS ${dir}/TestOptions.cmake)
    include(${dir}/TestOptions.cmake)
  endif()
  sonmark_add_gtest(${target_name} "${dir_sources}")
  foreach(prefix ${SONMARK_BOTH_FORMS_DIRS})
    if(rel STREQUAL prefix OR rel MATCHES "^${prefix}/")
      sonmark_add_gtest(${target_name} "${dir_sources}" mlprogram)
      if(SONMARK_PYTHON AND rel IN_LIST SONMARK_CONVERTER_FORM_DIRS)
        sonmark_add_gtest(${target_name} "${dir_sources}" converter)
      endif()
      break()
    endif()
  endforeach()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/SonmarkConverterCompressionTests.cmake)

# The installed library serves another CMake project: install this build into a temporary
# prefix, build a small consumer against it and run it.
add_test(NAME Install.ConsumerBuildsAgainstTheInstalledLibrary
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/Tests/Install/consumer
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test -DGENERATOR=${CMAKE_GENERATOR}
                 -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DEXPECTED=parakeet-tdt-0.6b-v3-coreml
                 -P ${CMAKE_SOURCE_DIR}/Tests/Install/ConsumerTest.cmake)
set_tests_properties(Install.ConsumerBuildsAgainstTheInstalledLibrary PROPERTIES TIMEOUT 300)
