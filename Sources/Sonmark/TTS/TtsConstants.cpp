/*
 * Holds the constants that need storage, each as a function-local static handed out by reference,
 * so that callers share one instance built no later than its first use.
 */
#include "Sonmark/TTS/TtsConstants.h"

#include "Sonmark/Foundation/Regex.h"

namespace sonmark::TtsConstants {

const std::array<std::string_view, 54>& availableVoices() {
  // Order matters, since a numeric speaker id is a position here: 0 is "af_alloy", 3 is
  // "af_heart", 53 is "zm_yunyang". Inserting a name in the middle would shift the ids after it.
  static constexpr std::array<std::string_view, 54> voices{
      "af_alloy",   "af_aoede",      "af_bella",  "af_heart",    "af_jessica", "af_kore",    "af_nicole",
      "af_nova",    "af_river",      "af_sarah",  "af_sky",      "am_adam",    "am_echo",    "am_eric",
      "am_fenrir",  "am_liam",       "am_michael", "am_onyx",    "am_puck",    "am_santa",   "bf_alice",
      "bf_emma",    "bf_isabella",   "bf_lily",   "bm_daniel",   "bm_fable",   "bm_george",  "bm_lewis",
      "ef_dora",    "em_alex",       "em_santa",  "ff_siwis",    "hf_alpha",   "hf_beta",    "hm_omega",
      "hm_psi",     "if_sara",       "im_nicola", "jf_alpha",    "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
      "jm_kumo",    "pf_dora",       "pm_alex",   "pm_santa",    "zf_xiaobei", "zf_xiaoni",  "zf_xiaoxiao",
      "zf_xiaoyi",  "zm_yunjian",    "zm_yunxi",  "zm_yunxia",   "zm_yunyang"};
  return voices;
}

const std::set<std::string>& delimiterCharacters() {
  static const std::set<std::string> characters{"(", ")", "[", "]", "{", "}"};
  return characters;
}

const Regex& whitespacePattern() {
  // Compiled once, on the first call; later calls reuse it.
  static const Regex pattern("\\s+");
  return pattern;
}

}  // namespace sonmark::TtsConstants
