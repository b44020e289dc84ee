/*
 * Gives Kokoro tests a private working directory, freshly emptied process-wide caches and a
 * fixture repository that can be put either on the fake hub or straight into the model cache. The
 * access structs reach into the shared objects and clear them under their own mutexes. The test
 * fixture runs these resets both when it is built and when it is destroyed, so state left by one
 * test does not reach the next.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/TTS/Kokoro/KokoroLexiconCache.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonmark/TTS/TextFrontEnd/G2PModel.h"
#include "Sonmark/TTS/TextFrontEnd/MultilingualG2PModel.h"
#include "Support/Fixtures/TTS/KokoroFixtures.h"

namespace sonmark {

// The process-wide Kokoro and G2P state, emptied between tests.
struct KokoroTestAccess {
  // The inner scope releases the vocabulary's lock before the lexicon cache is locked, so the two
  // mutexes are never held together here.
  static void reset() {
    {
      auto& vocabulary = KokoroVocabulary::shared();
      std::lock_guard lock(vocabulary.mutex_);
      vocabulary.vocabulary_.reset();
    }
    resetLexicon(KokoroSynthesizer::lexiconCache());
    KokoroSynthesizer::clearVoiceEmbeddingCaches();
  }
  static void resetLexicon(KokoroLexiconCache& cache) {
    std::lock_guard lock(cache.mutex_);
    // The maps hold const data and cannot be cleared in place, so both pointers are swapped for
    // new empty maps. They are not left null, and the flag drops under the same lock, so no reader
    // that takes the mutex sees empty maps marked as loaded.
    cache.maps_ = {std::make_shared<const KokoroLexiconCache::WordMap>(),
                   std::make_shared<const KokoroLexiconCache::WordMap>()};
    cache.isLoaded_ = false;
  }
  // Builds an instance apart from the shared one, which reset() does not touch. Plain new is used
  // because make_unique could not reach a constructor that is not public.
  static std::unique_ptr<KokoroVocabulary> freshVocabulary() {
    return std::unique_ptr<KokoroVocabulary>(new KokoroVocabulary());
  }
};

struct G2PModelTestAccess {
  // The models and both lookup tables go under one lock, so a caller that takes the mutex does not
  // find some of them gone and others still in place.
  static void unload() {
    auto& model = G2PModel::shared();
    std::lock_guard lock(model.mutex_);
    model.loaded_.reset();
    model.encoder_.reset();
    model.decoder_.reset();
    model.graphemeToId_.reset();
    model.idToPhoneme_.reset();
  }
};

struct MultilingualG2PModelTestAccess {
  static void unload() {
    auto& model = MultilingualG2PModel::shared();
    std::lock_guard lock(model.mutex_);
    model.loaded_.reset();
    model.encoder_.reset();
    model.decoder_.reset();
  }
};

}  // namespace sonmark

namespace sonmark::testing {

inline constexpr const char* kKokoroRepo = "Kestrane/kokoro-82m-coreml";

// The fixture repository, written once per process outside every test's private folders.
const std::filesystem::path& preparedKokoroRepository();

// A private home, a FakeHub, a fresh working directory and fresh process-wide caches.
class KokoroTest : public HubTest {
 protected:
  // The old directory is saved in the initialiser, before the body changes it. The new one must
  // exist before the process can enter it.
  KokoroTest() : cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(workingDirectory());
    std::filesystem::current_path(workingDirectory());
    resetShared();
  }
  // This body runs before the HubTest destructor, so the process has left the private directory by
  // the time the base class is torn down.
  ~KokoroTest() override {
    std::filesystem::current_path(cwd_);
    resetShared();
  }
  static void resetShared() {
    KokoroTestAccess::reset();
    G2PModelTestAccess::unload();
    MultilingualG2PModelTestAccess::unload();
  }

  std::filesystem::path workingDirectory() const { return environment.root() / "cwd"; }
  std::filesystem::path cacheRoot() const { return environment.home() / ".cache" / "sonmark"; }
  std::filesystem::path kokoroFolder() const { return cacheRoot() / "Models" / "kokoro"; }
  // The fixture repository, served by the hub.
  void serveRepository() {
    std::filesystem::create_directories(hub.repoFolder(kKokoroRepo));
    std::filesystem::copy(preparedKokoroRepository(), hub.repoFolder(kKokoroRepo),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  // The fixture repository, already in the cache.
  void cacheRepository() {
    std::filesystem::create_directories(kokoroFolder());
    std::filesystem::copy(preparedKokoroRepository(), kokoroFolder(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  std::vector<std::string> warnings() { return warningLines(); }
  // Counts messages, not occurrences: a message that holds the fragment twice adds one.
  std::size_t linesContaining(const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& message : log.sink().messages()) count += message.find(fragment) != std::string::npos;
    return count;
  }

  // Returns the text of a thrown std::exception, or "no error" when the call returns normally.
  // Exceptions of other types pass through to the test.
  template <typename Call>
  static std::string errorText(Call call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }

  ScopedEnv ci{"CI", std::nullopt};

 private:
  std::filesystem::path cwd_;
};

}  // namespace sonmark::testing
