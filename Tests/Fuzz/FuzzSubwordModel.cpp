// libFuzzer entry: any bytes either parse or fail with the reader's own error, and whatever
// parses can be used to encode text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Sonmark/Foundation/SubwordTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const sonmark::SentencePieceTokenizer tokenizer(std::span<const std::uint8_t>(data, size));
    // The input's tail doubles as text, so broken UTF-8 reaches the encoder too.
    const std::string text(reinterpret_cast<const char*>(data) + size / 2, size - size / 2);
    tokenizer.encode(text);
    tokenizer.encode("a b\xE2\x96\x81");
  } catch (const sonmark::SentencePieceProto::Error&) {
  }
  return 0;
}
