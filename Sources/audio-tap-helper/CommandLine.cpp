#include "CommandLine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sonmark::audiotap {

std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& name) {
  const auto found = std::find(arguments.begin(), arguments.end(), name);
  if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
  return *(found + 1);
}

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

double outputRateOption(const std::vector<std::string>& arguments) {
  const auto text = option(arguments, "--rate");
  if (!text) return defaultOutputRate;
  const auto value = parseNumber(*text);
  if (!value || !(*value >= 8000 && *value <= 384000)) return defaultOutputRate;
  return *value;
}

double intervalOption(const std::vector<std::string>& arguments) {
  double interval = defaultInterval;
  if (const auto text = option(arguments, "--interval")) {
    // Not a number has no sensible period, so it counts as unparsable.
    if (const auto value = parseNumber(*text); value && !std::isnan(*value)) interval = *value;
  }
  return std::max(interval, minimumInterval);
}

std::vector<std::string> bundleIDsOption(const std::vector<std::string>& arguments) {
  std::vector<std::string> ids;
  const auto text = option(arguments, "--bundle-ids");
  if (!text) return ids;
  std::size_t start = 0;
  while (start <= text->size()) {
    const auto comma = text->find(',', start);
    const auto end = comma == std::string::npos ? text->size() : comma;
    if (end > start) ids.push_back(text->substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waiting{fd, POLLOUT, 0};
      ::poll(&waiting, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

bool emit(const nlohmann::json& object, int fd) {
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    return true;
  }
  if (!writeAll(fd, text.data(), text.size())) return false;
  return writeAll(fd, "\n", 1);
}

}  // namespace sonmark::audiotap
