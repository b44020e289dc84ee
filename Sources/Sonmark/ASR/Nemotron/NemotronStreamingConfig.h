#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonmark {

// Which encoder files and interface a Nemotron model folder has.
enum class NemotronModelLayout { legacy, singleEncoder, splitEncoder, offlineEncoder };

const char* modelLayoutName(NemotronModelLayout layout);

// The geometry of one Nemotron streaming model set. The defaults describe the 1120 ms model
// with the legacy layout; a folder's "metadata.json" replaces them. Every configuration that
// reaches the recogniser has been checked, so the chunk paths never re-check sizes.
struct NemotronStreamingConfig {
  using ModelLayout = NemotronModelLayout;

  int64_t sampleRate = 16000;
  int64_t melFeatures = 128;
  int64_t chunkMelFrames = 112;
  int64_t chunkMs = 1120;
  int64_t shiftMelFrames = 112;
  int64_t preEncodeCache = 9;
  int64_t totalMelFrames = 121;
  int64_t initTotalMelFrames = 121;
  int64_t stepTotalMelFrames = 121;
  int64_t initPreEncodeCache = 9;
  // Fixed mel width of the offline encoder's input; 0 when not given.
  int64_t maxMelFrames = 0;
  int64_t vocabSize = 1024;
  int64_t blankIdx = 1024;
  int64_t encoderDim = 1024;
  int64_t decoderHidden = 640;
  int64_t decoderLayers = 2;
  std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
  std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};
  ModelLayout modelLayout = ModelLayout::legacy;
  // Fixed sample count of the preprocessor's audio input; absent when it is flexible.
  std::optional<int64_t> maxAudioSamples;
  bool runtimePrompt = false;
  // Language code to the index of the 1 in the prompt vector.
  std::map<std::string, int64_t> promptDictionary;
  int64_t numPrompts = 128;
  std::optional<std::string> targetLang;
  bool encoderCacheFloat16 = false;
  bool encoderStateful = false;
  bool encoderProjectedKVCache = false;
  // Shift after the first chunk, then after every later one.
  std::vector<int64_t> streamingShiftSizes{112};
  std::vector<int64_t> streamingChunkSizes{121};
  bool padAndDropPreencoded = true;

  // One mel frame is 160 samples, whatever the sample rate.
  int64_t chunkSamples() const { return chunkMelFrames * 160; }
  int64_t shiftSamples() const { return shiftMelFrames * 160; }

  // Reads a "metadata.json". Every key is optional and a value of another JSON type counts as
  // missing. Throws ASRError.processingFailed: "Invalid metadata.json format" for a top level
  // that is an array and for sizes the recogniser cannot work with; a message naming the file
  // when it cannot be read or parsed (a top-level scalar is a parse error).
  static NemotronStreamingConfig fromFile(const std::filesystem::path& file);
  // The same from the file's text.
  static NemotronStreamingConfig fromJsonText(const std::string& text, const std::string& source);

  bool operator==(const NemotronStreamingConfig&) const = default;

  // Throws ASRError.processingFailed for a prompt language the dictionary lacks, naming the
  // first 12 languages it has in sorted order.
  [[noreturn]] void throwUnknownPromptLanguage(const std::string& language) const;
};

}  // namespace sonmark
