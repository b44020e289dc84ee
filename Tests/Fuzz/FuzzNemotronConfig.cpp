// libFuzzer entry: bytes read as a Nemotron "metadata.json". Every text gives a checked
// configuration or the recogniser's named error; a configuration names its unknown languages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  try {
    const auto config = NemotronStreamingConfig::fromJsonText(std::string(fuzz::text(data, size)), "fuzz");
    config.chunkSamples();
    config.shiftSamples();
    config.throwUnknownPromptLanguage("xx");
  } catch (const ASRError&) {
  }
  return 0;
}
