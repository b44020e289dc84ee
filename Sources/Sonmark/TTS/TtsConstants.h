#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace sonmark {

class Regex;

// The fixed values of Kokoro synthesis.
namespace TtsConstants {

inline constexpr std::string_view recommendedVoice = "af_heart";
// A numeric speaker id picks its voice from this list by position.
const std::array<std::string_view, 54>& availableVoices();
inline constexpr int audioSampleRate = 24000;
inline constexpr int kokoroFrameSamples = 600;
inline constexpr double shortVariantGuardThresholdSeconds = 4.5;
inline constexpr int shortVariantGuardFrameCount = 4;
inline constexpr int shortSentenceMergeTokenThreshold = 242;
// "(", ")", "[", "]", "{", "}": removed from the text before synthesis.
const std::set<std::string>& delimiterCharacters();
// "\s+", no options.
const Regex& whitespacePattern();
inline constexpr std::string_view defaultRepository = "Kestrane/kokoro-82m-coreml";
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace TtsConstants

// The synthesis engines.
enum class TtsBackend { kokoro, pocketTts };

}  // namespace sonmark
