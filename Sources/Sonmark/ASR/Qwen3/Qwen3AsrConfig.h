#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark {

// The Qwen3-ASR 0.6B model family as this recogniser uses it. Values marked informational
// describe the model to callers; nothing computes with them.
namespace Qwen3AsrConfig {

inline constexpr int64_t sampleRate = 16000;
inline constexpr int64_t numMelBins = 128;
// Mel frames per encoder window: one second.
inline constexpr int64_t melWindowSize = 100;
// Mel frames per encoder output frame in a window shorter than melWindowSize.
inline constexpr int64_t convDownsampleFactor = 8;
inline constexpr int64_t outputFramesPerWindow = 13;
inline constexpr int64_t encoderDModel = 896;  // informational
inline constexpr int64_t encoderOutputDim = 1024;
inline constexpr int64_t encoderNumLayers = 18;  // informational
inline constexpr int64_t encoderNumHeads = 14;   // informational
inline constexpr int64_t hiddenSize = 1024;
inline constexpr int64_t intermediateSize = 3072;   // informational
inline constexpr int64_t numDecoderLayers = 28;     // informational
inline constexpr int64_t numAttentionHeads = 16;    // informational
inline constexpr int64_t numKVHeads = 8;            // informational
inline constexpr int64_t headDim = 128;
inline constexpr int64_t vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::array<int64_t, 3> mropeSection = {24, 20, 20};  // informational

inline constexpr int64_t audioStartTokenId = 151669;
inline constexpr int64_t audioEndTokenId = 151670;
// One per encoder output frame; its embedding is replaced by that frame.
inline constexpr int64_t audioTokenId = 151676;
// The transcript text follows its first occurrence in the output.
inline constexpr int64_t asrTextTokenId = 151704;
inline constexpr std::array<int64_t, 2> eosTokenIds = {151645, 151643};
inline constexpr int64_t imStartTokenId = 151644;
inline constexpr int64_t imEndTokenId = 151645;
inline constexpr int64_t systemTokenId = 8948;
inline constexpr int64_t userTokenId = 872;
inline constexpr int64_t assistantTokenId = 77091;
inline constexpr int64_t newlineTokenId = 198;

inline constexpr int64_t maxSequenceLength = 4096;  // informational
inline constexpr double maxAudioSeconds = 30.0;     // informational
// Positions of the stateful decoder's key-value cache: bounds prompt plus generated tokens.
inline constexpr int64_t maxCacheSeqLen = 512;

inline constexpr bool isEosToken(int64_t id) { return id == eosTokenIds[0] || id == eosTokenIds[1]; }

// The languages that can be forced on a transcription.
class Language {
 public:
  enum Value {
    chinese,
    english,
    cantonese,
    arabic,
    german,
    french,
    spanish,
    portuguese,
    indonesian,
    italian,
    korean,
    russian,
    thai,
    vietnamese,
    japanese,
    turkish,
    hindi,
    malay,
    dutch,
    swedish,
    danish,
    finnish,
    polish,
    czech,
    filipino,
    persian,
    greek,
    hungarian,
    macedonian,
    romanian,
  };
  static constexpr std::size_t caseCount = 30;

  constexpr Language(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // Exact, case-sensitive match against the codes.
  static std::optional<Language> fromRawValue(std::string_view rawValue);
  // A code or an English name in any letter case; nothing is trimmed.
  static std::optional<Language> from(std::string_view text);
  // Declaration order, chinese first.
  static const std::array<Language, caseCount>& allCases();

  const std::string& rawValue() const;
  const std::string& englishName() const;

 private:
  Value value_;
};

// The ids of the language's task prompt: the five shared leading ids, the language's own and
// the two shared trailing ids.
const std::vector<int32_t>& taskTokens(Language language);

}  // namespace Qwen3AsrConfig

}  // namespace sonmark
