/*
 * Picks the helper's options out of the argument list and writes its JSON lines. The typed readers
 * all look their text up through option() and answer a missing or unusable value with a default or
 * an empty list, never an error.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cmath>

#include "HelperProtocol/Numbers.h"
#include "HelperProtocol/ReplyWriter.h"

namespace sonmark::audiotap {

std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& name) {
  const auto found = std::find(arguments.begin(), arguments.end(), name);
  // A name in last place has no value. Whatever follows is taken as it stands, even another
  // option's name.
  if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
  return *(found + 1);
}

double outputRateOption(const std::vector<std::string>& arguments) {
  const auto text = option(arguments, "--rate");
  if (!text) return defaultOutputRate;
  const auto value = helper::parseNumber(*text);
  // Written as a negated range so that NaN, which fails both comparisons, also falls back.
  if (!value || !(*value >= 8000 && *value <= 384000)) return defaultOutputRate;
  return *value;
}

double intervalOption(const std::vector<std::string>& arguments) {
  double interval = defaultInterval;
  if (const auto text = option(arguments, "--interval")) {
    // Not a number has no sensible period, so it counts as unparsable.
    if (const auto value = helper::parseNumber(*text); value && !std::isnan(*value)) interval = *value;
  }
  return std::max(interval, minimumInterval);
}

std::vector<std::string> bundleIDsOption(const std::vector<std::string>& arguments) {
  std::vector<std::string> ids;
  const auto text = option(arguments, "--bundle-ids");
  if (!text) return ids;
  std::size_t start = 0;
  // A trailing comma leaves start equal to the size, which find accepts: "a," yields "a", then an
  // empty piece that is dropped.
  while (start <= text->size()) {
    const auto comma = text->find(',', start);
    const auto end = comma == std::string::npos ? text->size() : comma;
    if (end > start) ids.push_back(text->substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

bool emit(const nlohmann::json& object, int fd) {
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not valid UTF-8 makes dump() throw; true is returned because the descriptor
    // itself has not failed.
    return true;
  }
  return helper::writeJsonLine(fd, text);
}

}  // namespace sonmark::audiotap
