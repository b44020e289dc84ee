#pragma once

#include <cstdint>
#include <optional>

namespace sonmark {

// Speaker-count wishes made consistent for a number of embeddings:
// 1 <= minSpeakers <= maxSpeakers <= max(1, numEmbeddings).
struct SpeakerCountConstraints {
  // Present exactly when the bounds are equal.
  std::optional<int64_t> numSpeakers;
  int64_t minSpeakers = 1;
  int64_t maxSpeakers = 1;

  // An exact count overrides both bounds; contradictory bounds are repaired with a warning.
  static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                         std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);

  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace sonmark
