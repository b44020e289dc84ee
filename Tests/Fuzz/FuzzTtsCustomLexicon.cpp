// libFuzzer entry: bytes read as a custom lexicon file. Every file loads or fails with the
// reader's own error; a loaded lexicon, alone and merged with another, looks up the words its
// lines name, as written, in upper case and between quotes and punctuation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Platform/Error.h"
#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  const std::string_view input = fuzz::text(data, size);
  try {
    const auto lexicon = TtsCustomLexicon::load(fuzz::scratchFile(input));
    const auto merged = lexicon.merged(TtsCustomLexicon::parse("a = b"));
    for (std::size_t start = 0; start < input.size();) {
      const std::size_t end = std::min(input.find('\n', start), input.size());
      const std::string_view line = input.substr(start, end - start);
      const std::string word(line.substr(0, line.find('=')));
      std::string upper = word;
      for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      for (const std::string& key : {word, upper, "\xE2\x80\x9C" + word + "'s!"}) {
        lexicon.phonemes(key);
        merged.phonemes(key);
        TtsCustomLexicon::normalizeForLookup(key);
      }
      start = end + 1;
    }
  } catch (const Error&) {
  }
  return 0;
}
