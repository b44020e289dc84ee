#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace sonmark::audiotap {

inline constexpr const char* usageText =
    "usage: audio-tap-helper probe | tap --rate N [--bundle-ids a,b] | calls [--interval s]";

inline constexpr double defaultOutputRate = 16000;
inline constexpr double defaultInterval = 1;
inline constexpr double minimumInterval = 0.25;

// The argument after the first one equal to `name`, searching from the program name on.
std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& name);

// "--rate": the resampler needs a sane positive rate, so anything outside the rates audio
// hardware uses falls back to the default like an unparsable value.
double outputRateOption(const std::vector<std::string>& arguments);

// "--interval", never less than minimumInterval.
double intervalOption(const std::vector<std::string>& arguments);

// "--bundle-ids", split at every comma; empty pieces are dropped, pieces are not trimmed.
std::vector<std::string> bundleIDsOption(const std::vector<std::string>& arguments);

// One compact JSON line, written as the text and then the newline. A map that cannot be
// serialised is skipped. Returns false when the descriptor is closed.
bool emit(const nlohmann::json& object, int fd = 2);

}  // namespace sonmark::audiotap
