/*
 * Writes the profile's counters and stage times to a flat JSON object and reads them back, using
 * the same literal key strings in both directions. A field added to the struct belongs in both
 * functions, because operator== compares it and a value dropped here makes a round trip compare
 * unequal.
 */
#include "Sonmark/ASR/Nemotron/NemotronComponentProfile.h"

#include <nlohmann/json.hpp>

namespace sonmark {

// Each inner pair starts with a string, which is why nlohmann::json builds an object here and not
// an array of arrays.
nlohmann::json NemotronComponentProfile::toJson() const {
  return {{"chunks", chunks},
          {"decodeSteps", decodeSteps},
          {"audioInputTime", audioInputTime},
          {"preprocessorTime", preprocessorTime},
          {"melInputTime", melInputTime},
          {"encoderTime", encoderTime},
          {"encoderStepCopyTime", encoderStepCopyTime},
          {"decoderTime", decoderTime},
          {"jointDecisionTime", jointDecisionTime},
          {"jointTime", jointTime},
          {"decodeLoopTime", decodeLoopTime},
          {"totalChunkTime", totalChunkTime}};
}

NemotronComponentProfile NemotronComponentProfile::fromJson(const nlohmann::json& json) {
  NemotronComponentProfile profile;
  // at() throws for a missing key, get() for a value of another type.
  profile.chunks = json.at("chunks").get<int64_t>();
  // Number kinds still convert without a throw: 2.7 in a counter is cut to 2.
  profile.decodeSteps = json.at("decodeSteps").get<int64_t>();
  profile.audioInputTime = json.at("audioInputTime").get<double>();
  profile.preprocessorTime = json.at("preprocessorTime").get<double>();
  profile.melInputTime = json.at("melInputTime").get<double>();
  profile.encoderTime = json.at("encoderTime").get<double>();
  profile.encoderStepCopyTime = json.at("encoderStepCopyTime").get<double>();
  profile.decoderTime = json.at("decoderTime").get<double>();
  profile.jointDecisionTime = json.at("jointDecisionTime").get<double>();
  profile.jointTime = json.at("jointTime").get<double>();
  profile.decodeLoopTime = json.at("decodeLoopTime").get<double>();
  profile.totalChunkTime = json.at("totalChunkTime").get<double>();
  return profile;
}

}  // namespace sonmark
