/*
 * Reduces optional exact, minimum and maximum speaker counts to one consistent range that the
 * number of embeddings can support, logging the outcome.
 */
#include "Sonmark/Diarizer/Offline/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

namespace {

const AppLogger& constraintsLogger() {
  static const AppLogger logger("SpeakerCountConstraints");
  return logger;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
  // An exact count feeds both bounds, so the given minimum and maximum are then not looked at.
  int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : numEmbeddings;
  // The floor of 1 is applied last, so zero embeddings still give 1. A maximum of 10 with 4
  // embeddings becomes 4.
  upper = std::max<int64_t>(std::min(upper, numEmbeddings), 1);
  int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
  lower = std::max<int64_t>(std::min(lower, numEmbeddings), 1);
  // The maximum wins a conflict: minimum 5 and maximum 3 over 10 embeddings become 3 and 3, which
  // also sets numSpeakers to 3.
  if (upper < lower) {
    constraintsLogger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                                "); clamping minSpeakers to " + std::to_string(upper));
    lower = upper;
  }
  SpeakerCountConstraints constraints;
  if (lower == upper) constraints.numSpeakers = lower;
  constraints.minSpeakers = lower;
  constraints.maxSpeakers = upper;
  constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                            (constraints.numSpeakers ? std::to_string(*constraints.numSpeakers) : "nil") +
                            ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
  return constraints;
}

}  // namespace sonmark
