// libFuzzer entry: bytes read as PocketTTS's "constants_bin/manifest.json", whose
// "mimi_init_state" names the Mimi decoder's state tensors and their files. Every manifest gives
// the initial state or fails with the synthesiser's error, or nlohmann's for text that is not
// JSON. The folder holds one small state file, "cache.bin".
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Platform/Error.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  const auto repository = fuzz::scratchFolder() / "pockettts";
  static const bool stateFile = [&] {
    fuzz::writeFile(repository / "constants_bin" / "mimi_init_state" / "cache.bin", std::string(64, '\x3f'));
    return true;
  }();
  (void)stateFile;
  fuzz::writeFile(repository / "constants_bin" / "manifest.json", fuzz::text(data, size));
  try {
    PocketTtsSynthesizer::loadMimiInitialState(repository);
  } catch (const Error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
