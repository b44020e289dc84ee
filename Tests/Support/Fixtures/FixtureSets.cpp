/*
 * Gathers the fixture sets of the model families into one list, where a set pairs a name and a
 * summary with a function that writes its bundles into a folder. The list is built on the first
 * call of fixtureSets() and shared by reference from then on. Building it writes no files: they
 * appear when a caller runs a set's write.
 */
#include "Support/Fixtures/ASR/CohereFixtures.h"
#include "Support/Fixtures/ASR/CtcFixtures.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"
#include "Support/Fixtures/ASR/GranitePlusFixtures.h"
#include "Support/Fixtures/ASR/NemotronFixtures.h"
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/ASR/Qwen3Fixtures.h"
#include "Support/Fixtures/Diarizer/DiarizerFixtures.h"
#include "Support/Fixtures/Diarizer/LSEENDFixtures.h"
#include "Support/Fixtures/Diarizer/OfflineDiarizerFixtures.h"
#include "Support/Fixtures/Diarizer/SortformerFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/Fixtures/TTS/G2PFixtures.h"
#include "Support/Fixtures/TTS/KokoroFixtures.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/Fixtures/VAD/VadFixtures.h"

namespace sonmark::testing {

// Each model family adds its set here.
const std::vector<FixtureSet>& fixtureSets() {
  // A function-local static is initialised once, even when threads race to the first call, and
  // lives until the process exits, so callers may keep the reference or pointers to its entries.
  static const std::vector<FixtureSet> sets = [] {
    std::vector<FixtureSet> all = {
      {"runtime", "Affine (x -> y, sum) and the stateful Counter",
       [](const std::filesystem::path& folder) {
         writeModelBundle(folder, affineFixture());
         writeModelBundle(folder, counterFixture());
       }},
    };
    // A list returned by value, as the G2P and Kokoro ones are, stays alive for its loop, so its
    // sets can be moved out instead of copied. The order of these loops is the order in which
    // callers see the sets.
    for (auto& set : parakeet::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : cohere::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : qwen3::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : granite::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : granite::plus::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : vad::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : diarizer::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : eou::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : nemotron::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : g2p::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : ctc::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : lseend::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : kokoro::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : pockettts::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : offline::fixtureSets()) all.push_back(std::move(set));
    for (auto& set : sortformer::fixtureSets()) all.push_back(std::move(set));
    return all;
  }();
  return sets;
}

}  // namespace sonmark::testing
