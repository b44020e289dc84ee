#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Foundation/SubwordTokenizer.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

namespace PocketTtsConstants {
inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;  // 80 ms
inline constexpr int latentDim = 32;
inline constexpr int transformerDim = 1024;
inline constexpr int vocabSize = 4001;
inline constexpr int embeddingDim = 1024;
inline constexpr int numLsdSteps = 8;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int maxTokensPerChunk = 50;
inline constexpr int kvCacheLayers = 6;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;
inline constexpr std::string_view defaultModelsSubdirectory = "Models";
}  // namespace PocketTtsConstants

// The error of PocketTTS synthesis. what() is the case's description.
class PocketTTSError : public Error {
 public:
  enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(std::string detail) { return {Case::downloadFailed, std::move(detail)}; }
  static PocketTTSError corruptedModel(std::string detail) { return {Case::corruptedModel, std::move(detail)}; }
  static PocketTTSError modelNotFound(std::string detail) { return {Case::modelNotFound, std::move(detail)}; }
  static PocketTTSError processingFailed(std::string detail) { return {Case::processingFailed, std::move(detail)}; }

  Case errorCase() const { return case_; }
  const std::string& detail() const { return detail_; }

 private:
  PocketTTSError(Case errorCase, std::string detail);

  Case case_;
  std::string detail_;
};

// The constant files of the repository, shared read-only by every synthesis.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // latentDim values
  std::vector<float> textEmbedTable;  // vocabSize rows of embeddingDim values
  std::shared_ptr<const SentencePieceTokenizer> tokenizer;
};

// The conditioning frames of one voice, frame after frame.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;
  int promptLength = 0;
};

class PocketTtsConstantsLoader {
 public:
  class LoadError : public Error {
   public:
    enum class Case { fileNotFound, invalidSize, tokenizerLoadFailed };

    static LoadError fileNotFound(std::string name);
    static LoadError invalidSize(std::string name, long long expected, long long actual);
    static LoadError tokenizerLoadFailed(std::string description);

    Case errorCase() const { return case_; }
    // The file stem or name, the voice-name text, or the tokenizer's description.
    const std::string& text() const { return text_; }
    long long expected() const { return expected_; }
    long long actual() const { return actual_; }

   private:
    LoadError(Case errorCase, std::string text, long long expected, long long actual, const std::string& message)
        : Error(message), case_(errorCase), text_(std::move(text)), expected_(expected), actual_(actual) {}

    Case case_;
    std::string text_;
    long long expected_ = 0;
    long long actual_ = 0;
  };

  // Reads "bos_emb.bin", "text_embed_table.bin" and "tokenizer.model" from "constants_bin"
  // inside the repository folder.
  static std::shared_ptr<const PocketTtsConstantsBundle> load(const std::filesystem::path& folder);
  // Reads "<cleaned name>_audio_prompt.bin" from "constants_bin".
  static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& folder);
  // The voice prompt in `file` as loadVoice reads it, without its log line; `stem` names the
  // file in the errors ("<cleaned name>_audio_prompt").
  static PocketTtsVoiceData readVoicePrompt(const std::filesystem::path& file, const std::string& stem);

  // The longest voice prompt the reader takes: 250 frames of embeddingDim floats, and the up to
  // 3 bytes short of a further value that it drops.
  static constexpr long long maximumVoicePromptFrames = 250;
  static constexpr std::size_t maximumVoicePromptBytes =
      static_cast<std::size_t>(maximumVoicePromptFrames) * PocketTtsConstants::embeddingDim * 4 + 3;

  // Keeps the Unicode letters, numbers and "_" of a voice name, so no path separator or dot
  // can reach a file name.
  static std::string cleanVoiceName(std::string_view voice);
};

// Raw little-endian float32 values; trailing bytes short of a whole value are dropped.
std::vector<float> floatsFromLittleEndian(std::string_view bytes);
std::string littleEndianBytes(const std::vector<float>& values);

// Replaces `file` with `bytes` in one step, through a staging file renamed over it, so a write
// that fails part-way leaves the earlier file intact. Throws FileError "Cannot write file: ".
void saveFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace sonmark
