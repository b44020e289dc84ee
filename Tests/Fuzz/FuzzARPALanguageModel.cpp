// libFuzzer entry: bytes read as an ARPA file. Every file loads, its malformed lines skipped, or
// fails with the reader's own error; a loaded model scores its own words, pairs and unknown ones.
#include <cstddef>
#include <cstdint>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Vocabulary/ARPALanguageModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sonmark::fuzz::quietLog();
  try {
    const auto model = sonmark::ARPALanguageModel::load(sonmark::fuzz::scratchFile(sonmark::fuzz::text(data, size)));
    for (const auto& [word, entry] : model.unigrams) {
      model.score(word);
      model.score("<unk>", word);
    }
    for (const auto& [previous, pairs] : model.bigrams) {
      for (const auto& [word, entry] : pairs) model.score(word, previous);
    }
  } catch (const sonmark::Error&) {
  }
  return 0;
}
