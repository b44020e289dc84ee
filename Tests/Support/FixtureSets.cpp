#include "Support/FixtureModels.h"

namespace sonmark::testing {

// Each model family adds its set here.
const std::vector<FixtureSet>& fixtureSets() {
  static const std::vector<FixtureSet> sets = {
      {"runtime", "Affine (x -> y, sum) and the stateful Counter",
       [](const std::filesystem::path& folder) {
         writeModelBundle(folder, affineFixture());
         writeModelBundle(folder, counterFixture());
       }},
  };
  return sets;
}

}  // namespace sonmark::testing
