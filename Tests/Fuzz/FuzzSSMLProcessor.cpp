// libFuzzer entry: bytes as text to speak with SSML markup. Every text is processed, never
// throwing, with its phonetic overrides in order of their words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/TTS/TextFrontEnd/SSMLProcessor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = sonmark::SSMLProcessor::process(sonmark::fuzz::text(data, size));
  for (std::size_t i = 1; i < result.phoneticOverrides.size(); ++i) {
    if (result.phoneticOverrides[i - 1].wordIndex > result.phoneticOverrides[i].wordIndex) std::abort();
  }
  return 0;
}
