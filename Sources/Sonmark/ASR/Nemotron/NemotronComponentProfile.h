#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace sonmark {

// Where the time of the Nemotron recogniser's chunks goes, while component profiling is on.
// Times are seconds.
struct NemotronComponentProfile {
  int64_t chunks = 0;
  int64_t decodeSteps = 0;
  double audioInputTime = 0;
  double preprocessorTime = 0;
  double melInputTime = 0;
  double encoderTime = 0;
  double encoderStepCopyTime = 0;
  double decoderTime = 0;
  double jointDecisionTime = 0;
  double jointTime = 0;
  double decodeLoopTime = 0;
  double totalChunkTime = 0;

  // Exactly the twelve field names as keys; reading requires all of them.
  nlohmann::json toJson() const;
  static NemotronComponentProfile fromJson(const nlohmann::json& json);

  bool operator==(const NemotronComponentProfile&) const = default;
};

}  // namespace sonmark
