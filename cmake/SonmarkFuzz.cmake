# libFuzzer targets for the parsers of outside input: the SentencePiece model reader, the
# audio-file reader, the tokenizer-folder reader and the readers of CoreML bundles. Built with
# clang only; the needed sources are compiled straight into each target, so nothing here links
# the model runtime.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SONMARK_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(SONMARK_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g)
set(SONMARK_SRC ${CMAKE_SOURCE_DIR}/Sources/Sonmark)

function(sonmark_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${SONMARK_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${SONMARK_FUZZ_FLAGS})
endfunction()

sonmark_fuzz_target(FuzzSubwordModel
  ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzSubwordModel.cpp
  ${SONMARK_SRC}/Foundation/SubwordTokenizer.cpp)

sonmark_fuzz_target(FuzzAudioFile
  ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzAudioFile.cpp
  ${SONMARK_SRC}/Foundation/AudioConverter.cpp
  ${SONMARK_SRC}/Foundation/AppLogger.cpp
  ${SONMARK_SRC}/Platform/PlatformLog.cpp
  ${SONMARK_SRC}/Platform/Json.cpp
  ${SONMARK_SRC}/Platform/Audio/AudioFile.cpp
  ${SONMARK_SRC}/Platform/Audio/AudioFormat.cpp
  ${SONMARK_SRC}/Platform/Audio/AudioFormatConverter.cpp
  ${SONMARK_SRC}/Platform/Audio/AudioPCMBuffer.cpp)
target_link_libraries(FuzzAudioFile PRIVATE PkgConfig::SNDFILE PkgConfig::SOXR nlohmann_json::nlohmann_json
                      Threads::Threads)

sonmark_fuzz_target(FuzzPretrainedTokenizer
  ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzPretrainedTokenizer.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/PretrainedTokenizer.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/PretrainedTokenizerModels.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/PretrainedTokenizerText.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/PretrainedTokenizerNormalizers.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/PretrainedTokenizerPreTokenizers.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/PretrainedTokenizerDecoders.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/PretrainedTokenizerPostProcessors.cpp
  ${SONMARK_SRC}/Platform/ModelFile.cpp
  ${SONMARK_SRC}/Platform/Base64.cpp
  ${SONMARK_SRC}/Platform/Tokenizers/Utf8.cpp)
target_link_libraries(FuzzPretrainedTokenizer PRIVATE nlohmann_json::nlohmann_json ICU::uc ICU::i18n)

sonmark_fuzz_target(FuzzMILText
  ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzMILText.cpp
  ${SONMARK_SRC}/Platform/CoreML/MILProgram.cpp
  ${SONMARK_SRC}/Platform/CoreML/MILTextReader.cpp
  ${SONMARK_SRC}/Platform/CoreML/MILTextWriter.cpp)

# The Model protobuf decoder, which coremldata.bin's reader uses too.
set(SONMARK_MODEL_DECODER_SOURCES
  ${SONMARK_SRC}/Platform/CoreML/MILProgram.cpp
  ${SONMARK_SRC}/Platform/CoreML/ModelDescription.cpp
  ${SONMARK_SRC}/Platform/CoreML/ModelSpecification.cpp
  ${SONMARK_SRC}/Platform/CoreML/ProtobufWire.cpp
  ${SONMARK_SRC}/Platform/CoreML/WeightFile.cpp
  ${SONMARK_SRC}/Platform/ModelFile.cpp)

sonmark_fuzz_target(FuzzProtobuf
  ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzProtobuf.cpp
  ${SONMARK_SRC}/Platform/CoreML/MILTextReader.cpp
  ${SONMARK_SRC}/Platform/CoreML/MILTextWriter.cpp
  ${SONMARK_MODEL_DECODER_SOURCES})

sonmark_fuzz_target(FuzzCompiledModelHeader
  ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzCompiledModelHeader.cpp
  ${SONMARK_SRC}/Platform/CoreML/CompiledModelHeader.cpp
  ${SONMARK_MODEL_DECODER_SOURCES})

sonmark_fuzz_target(FuzzWeightFile
  ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzWeightFile.cpp
  ${SONMARK_SRC}/Platform/CoreML/MILProgram.cpp
  ${SONMARK_SRC}/Platform/CoreML/WeightFile.cpp
  ${SONMARK_SRC}/Platform/ModelFile.cpp)

add_custom_target(fuzz-targets DEPENDS FuzzSubwordModel FuzzAudioFile FuzzPretrainedTokenizer FuzzMILText FuzzProtobuf FuzzCompiledModelHeader FuzzWeightFile)
