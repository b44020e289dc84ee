/*
 * Collects the fixture sets of the model families into one list. An entry holds a name, a one-line
 * summary and a function that writes the set's files into a folder it is given, so building the
 * list writes nothing itself. The "runtime" set is made here, and the rest is moved in from the
 * families' own functions, which fixes the order a caller sees.
 */
#include "Support/CohereFixtures.h"
#include "Support/CtcFixtures.h"
#include "Support/DiarizerFixtures.h"
#include "Support/FixtureModels.h"
#include "Support/NemotronFixtures.h"
#include "Support/G2PFixtures.h"
#include "Support/GraniteFixtures.h"
#include "Support/GranitePlusFixtures.h"
#include "Support/KokoroFixtures.h"
#include "Support/LSEENDFixtures.h"
#include "Support/OfflineDiarizerFixtures.h"
#include "Support/ParakeetEouFixtures.h"
#include "Support/ParakeetFixtures.h"
#include "Support/PocketTtsFixtures.h"
#include "Support/Qwen3Fixtures.h"
#include "Support/SortformerFixtures.h"
#include "Support/VadFixtures.h"

namespace sonmark::testing {

// Each model family adds its set here.
const std::vector<FixtureSet>& fixtureSets() {
  // The lambda runs once, on the first call, and C++ guards that first call against other threads.
  // Later calls return the same vector, so references to it and its entries hold until the process
  // ends.
  static const std::vector<FixtureSet> sets = [] {
    std::vector<FixtureSet> all = {
      {"runtime", "Affine (x -> y, sum) and the stateful Counter",
       [](const std::filesystem::path& folder) {
         writeModelBundle(folder, affineFixture());
         writeModelBundle(folder, counterFixture());
       }},
    };
    // Entries appear in the order of these loops, after "runtime". A family whose loop is left out
    // does not reach callers of this function.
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
