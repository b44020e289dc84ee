/*
 * Turns text into CTC token ids with a tokenizer loaded from a model folder, and builds a
 * vocabulary whose terms carry such ids. Loading checks for the two JSON files first and reports a
 * missing file or a failed tokenizer load as a CtcTokenizer::Error. loadWithCtcTokens joins the
 * parts: it fetches and loads the models, reads the text vocabulary, then encodes it term by term.
 */
#include "Sonmark/Vocabulary/CtcTokenizer.h"

#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kConfigFile = "tokenizer_config.json";

// Checks the folder, then asks the tokenizer library for a strict load.
std::shared_ptr<const PretrainedTokenizer> makeHFTokenizer(const fs::path& modelFolder) {
  for (const char* name : {kTokenizerFile, kConfigFile}) {
    if (!fs::exists(modelFolder / name)) throw CtcTokenizer::Error::missingFile(name, modelFolder);
  }
  try {
    return PretrainedTokenizer::load(modelFolder, PretrainedTokenizer::Options{.strict = true});
  } catch (const PretrainedTokenizerError& error) {
    throw CtcTokenizer::Error::initializationFailed(error);
  }
}

}  // namespace

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& directory) {
  return Error(Case::tokenizerNotFound, "tokenizer.json not found at " + directory.string());
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& fileName, const fs::path& directory) {
  return Error(Case::missingFile, "Missing required file '" + fileName + "' in " + directory.string());
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::exception& underlying) {
  return Error(Case::initializationFailed, std::string("Failed to initialize HuggingFace tokenizer: ") + underlying.what());
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return Error(Case::applicationSupportNotFound, "Application Support directory not found");
}

CtcTokenizer::CtcTokenizer(std::shared_ptr<const PretrainedTokenizer> tokenizer) : hfTokenizer_(std::move(tokenizer)) {}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& directory) {
  // Tested ahead of makeHFTokenizer, so on this path a missing tokenizer.json gives
  // tokenizerNotFound, and a missing tokenizer_config.json gives missingFile.
  if (!fs::exists(directory / kTokenizerFile)) throw Error::tokenizerNotFound(directory);
  return std::make_shared<const CtcTokenizer>(makeHFTokenizer(directory));
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

fs::path CtcTokenizer::getCtcModelDirectory() {
  const fs::path applicationSupport = Folders::applicationSupport();
  // An empty path would otherwise turn the result into one relative to the working directory.
  if (applicationSupport.empty()) throw Error::applicationSupportNotFound();
  return applicationSupport / "Sonmark" / "Models" / Repo(Repo::parakeetCtc110m).folderName();
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
  return hfTokenizer_->encode(text, false);
}

CtcVocabularyAndModels CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant) {
  // No target means the default folder, the same one the tokenizer is loaded from below.
  const fs::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
  CtcModels models = CtcModels::load(folder, ctcVariant);
  const CustomVocabularyContext read = loadFromSimpleFormat(fs::path(path));
  const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
  // A new context starts with the default thresholds. loadFromSimpleFormat sets none either, so
  // nothing is lost by copying only the terms from read.
  CustomVocabularyContext vocab;
  for (const auto& term : read.terms) {
    auto ids = tokenizer->encode(term.text);
    if (ids.empty()) continue;
    // ids is moved from here, so the test for an empty list has to come first. tokenIds stays
    // absent, and the constructor derives textLowercased again.
    vocab.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
  }
  return {std::move(vocab), std::move(models)};
}

}  // namespace sonmark
