/*
 * Holds the synthesizer's context per thread and reaches the model cache and lexicon files through
 * it. A Binding installs a context for its own lifetime, and the loading calls throw
 * TTSError::processingFailed when the part they need is not bound on the calling thread. The
 * lexicon cache, in contrast, is one object for the whole process. loadSimplePhonemeDictionary has
 * to run before validateTextHasDictionaryCoverage, which looks words up in whatever maps are
 * loaded at that moment.
 */
#include <cstdio>
#include <cstdlib>

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TextFrontEnd/G2PModel.h"
#include "Sonmark/TTS/TextFrontEnd/LexiconAssetManager.h"

namespace sonmark {

namespace {

thread_local KokoroSynthesizer::Context currentContext;

const char* kModelCacheRequired =
    "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).";
const char* kLexiconAssetsRequired =
    "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or withLexiconAssets(_:operation:).";

bool isKeptForCoverage(char32_t c) {
  return unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c) || c == U'\'';
}

}  // namespace

const AppLogger& KokoroSynthesizer::logger() {
  static const AppLogger instance("KokoroSynthesizer");
  return instance;
}

// Output longer than 63 characters is cut off; `format` must take exactly one double.
std::string KokoroSynthesizer::formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

const KokoroSynthesizer::Context& KokoroSynthesizer::context() { return currentContext; }

// Bindings nest: each keeps the context it replaced and its destructor puts that back, so they
// must end in reverse order and on the thread that made them.
KokoroSynthesizer::Binding::Binding(Context context) : previous_(std::move(currentContext)) {
  currentContext = std::move(context);
}

KokoroSynthesizer::Binding::~Binding() { currentContext = std::move(previous_); }

KokoroModelCache& KokoroSynthesizer::requireModelCache() {
  if (!currentContext.modelCache) throw TTSError::processingFailed(kModelCacheRequired);
  return *currentContext.modelCache;
}

void KokoroSynthesizer::loadModel(std::optional<KokoroVariant> variant) {
  auto& cache = requireModelCache();
  if (variant) {
    cache.loadModelsIfNeeded({*variant});
  } else {
    cache.loadModelsIfNeeded();
  }
}

std::shared_ptr<MLModel> KokoroSynthesizer::model(KokoroVariant variant) { return requireModelCache().model(variant); }

void KokoroSynthesizer::ensureRequiredFiles() {
  if (!currentContext.lexiconAssets) throw TTSError::processingFailed(kLexiconAssetsRequired);
  currentContext.lexiconAssets->ensureCoreAssets();
}

KokoroSynthesizer::LexiconCache& KokoroSynthesizer::lexiconCache() {
  static LexiconCache cache;
  return cache;
}

void KokoroSynthesizer::loadSimplePhonemeDictionary() {
  const auto folder = TtsModels::getCacheDirectory() / "Models" / "kokoro";
  const auto vocabulary = KokoroVocabulary::shared().getVocabulary();
  std::set<std::string> allowed;
  for (const auto& [token, id] : *vocabulary) allowed.insert(token);
  lexiconCache().ensureLoaded(folder, allowed);
}

void KokoroSynthesizer::validateTextHasDictionaryCoverage(std::string_view text) {
  const std::string lowered = unicode::lowercased(text);
  // This pointer keeps the map alive even if a reload swaps in another one during the walk.
  const auto lexicon = lexiconCache().maps().wordToPhonemes;

  std::vector<std::string> missing;
  std::size_t start = 0;
  const auto visitPiece = [&](std::string_view piece) {
    std::string cleaned;
    for (char32_t c : unicode::scalars(unicode::lowercased(piece))) {
      // Typographic apostrophes become the plain one, so "don’t" is looked up as "don't".
      if (c == U'\u2019' || c == U'\u2018') c = U'\'';
      if (isKeptForCoverage(c)) unicode::appendUtf8(cleaned, c);
    }
    // A piece made of punctuation alone cleans to nothing and needs no coverage.
    if (cleaned.empty() || lexicon->count(cleaned)) return;
    missing.push_back(std::move(cleaned));
  };
  // The walk stops at eight uncovered pieces, repeats included; the messages below quote at most
  // five distinct words.
  for (std::size_t i = 0; i < lowered.size() && missing.size() < 8;) {
    const auto decoded = unicode::decodeScalar(lowered, i);
    if (unicode::isWhiteSpace(decoded.scalar)) {
      if (i > start) visitPiece(std::string_view(lowered).substr(start, i - start));
      start = i + decoded.length;
    }
    i += decoded.length;
  }
  // The last word has no white space after it, so the loop leaves it for here: in "hi bob" the
  // loop visits "hi" and this line "bob".
  if (missing.size() < 8 && start < lowered.size()) visitPiece(std::string_view(lowered).substr(start));
  if (missing.empty()) return;

  std::set<std::string> distinct(missing.begin(), missing.end());
  std::string sample;
  std::size_t quoted = 0;
  for (const auto& word : distinct) {
    if (quoted++ == 5) break;
    sample += (sample.empty() ? "" : ", ") + word;
  }

  try {
    G2PModel::shared().ensureModelsAvailable();
  } catch (const std::exception& error) {
    // The variable only has to exist; even an empty value turns the failure into a warning.
    if (std::getenv("CI") != nullptr) {
      std::printf("Warning: G2P models unavailable in CI environment. OOV words (%s) will be skipped or incorrect.\n",
                  sample.c_str());
      std::fflush(stdout);
      return;
    }
    throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + sample +
                                     "): " + error.what());
  }
}

}  // namespace sonmark
