// libFuzzer entry: bytes read as a vocabulary file by both readers, the JSON one and the one
// term a line one. Each loads or fails with its own error; a JSON vocabulary that decodes
// encodes to JSON that decodes to the same terms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Vocabulary/CustomVocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  fuzz::quietLog();
  const auto input = fuzz::text(data, size);
  const auto& file = fuzz::scratchFile(input);
  try {
    CustomVocabularyContext::load(file);
  } catch (const Error&) {
  }
  try {
    CustomVocabularyContext::loadFromSimpleFormat(file);
  } catch (const Error&) {
  }
  const auto document = nlohmann::json::parse(input, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    const auto config = customVocabularyConfigFromJson(document);
    if (customVocabularyConfigFromJson(toJson(config)).terms != config.terms) std::abort();
  } catch (const CustomVocabularyDecodingError&) {
  }
  return 0;
}
