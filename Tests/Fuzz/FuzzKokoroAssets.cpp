// libFuzzer entry: bytes read as Kokoro's word lexicon "us_lexicon_cache.json" and as a voice
// embedding file. The lexicon loads or fails with the synthesiser's error; a voice file that is
// JSON gives a vector for a phoneme count or none.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/TTS/Kokoro/KokoroLexiconCache.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/TTSError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  fuzz::quietLog();
  const auto input = fuzz::text(data, size);
  const auto folder = fuzz::scratchFolder() / "kokoro";
  fuzz::writeFile(folder / "us_lexicon_cache.json", input);
  static const std::set<std::string> allowed{"h", "ə", "l", "ˈ", "O", "w", "ɜ", "d", "a", "b"};
  try {
    KokoroLexiconCache cache;
    cache.ensureLoaded(folder, allowed);
    cache.metrics();
  } catch (const TTSError&) {
  }
  const auto voice = nlohmann::json::parse(input, nullptr, false);
  if (voice.is_discarded()) return 0;
  for (const std::int64_t phonemes : {0, 1, 7, 510}) {
    KokoroSynthesizer::parseVoiceEmbeddingVector(voice, "af_heart", phonemes);
  }
  return 0;
}
