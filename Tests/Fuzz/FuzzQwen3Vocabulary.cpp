// libFuzzer entry: bytes read as a Qwen3-ASR "vocab.json". Every file loads or fails with the
// recogniser's error, or nlohmann's for text that is not JSON.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrModels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  fuzz::quietLog();
  const auto& folder = fuzz::scratchFolder() / "qwen3";
  fuzz::writeFile(folder / Qwen3AsrModels::vocabularyFile, fuzz::text(data, size));
  try {
    Qwen3AsrModels::loadVocabulary(folder);
  } catch (const Error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
