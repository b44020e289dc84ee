// libFuzzer entry: a tokenizer description, a NUL, then text. Any description either loads or
// fails with the reader's own error; whatever loads encodes the text and decodes ids.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t separator = input.find('\0');
  const std::string_view description = input.substr(0, separator);
  const std::string_view text =
      separator == std::string_view::npos ? std::string_view("Hello, w\xC3\xB6rld 12!") : input.substr(separator + 1);
  for (const bool strict : {true, false}) {
    try {
      const auto tokenizer = sonmark::PretrainedTokenizer::fromJson(description, "{}", {strict});
      for (const bool special : {false, true}) {
        const auto ids = tokenizer->encode(text, special);
        tokenizer->decode(ids, special);
      }
      std::vector<std::int64_t> ids;
      for (std::int64_t id = -2; id < 40; ++id) ids.push_back(id);
      tokenizer->decode(ids, false);
    } catch (const sonmark::PretrainedTokenizerError&) {
    }
  }
  return 0;
}
