/*
 * Loads the tokenizer of a model folder and passes encoding and decoding on to it, turning its
 * load errors into GraniteAsrError.
 */
#include "Sonmark/ASR/Granite/GraniteTokenizer.h"

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"

namespace sonmark {

GraniteTokenizer::GraniteTokenizer(const std::filesystem::path& modelDirectory) {
  const auto file = modelDirectory / "tokenizer.json";
  // The overload with an error code does not throw, so a path that cannot be examined is reported
  // as a missing tokenizer.
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) throw GraniteAsrError::tokenizerNotFound(file);
  try {
    tokenizer_ = PretrainedTokenizer::load(modelDirectory, PretrainedTokenizer::Options{.strict = true});
  } catch (const PretrainedTokenizerError& error) {
    throw GraniteAsrError::tokenizerFailed(error.what());
  }
}

GraniteTokenizer::~GraniteTokenizer() = default;

std::vector<int64_t> GraniteTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  return tokenizer_->encode(text, addSpecialTokens);
}

std::string GraniteTokenizer::decode(std::span<const int64_t> ids, bool lowercased) const {
  const std::string text = tokenizer_->decode(ids, /*skipSpecialTokens=*/true);
  // This is a view into text, so both results are copied out before text goes away.
  const std::string_view trimmed = unicode::trimmed(text, unicode::isWhiteSpace);
  return lowercased ? unicode::lowercased(trimmed) : std::string(trimmed);
}

}  // namespace sonmark
