/*
 * Formats single numbers and writes profiling lines straight to standard error, reporting failed
 * or short writes as logger warnings.
 */
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sonmark::offline {

std::string formatted(const char* format, double value) {
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, format, value);
  if (length < 0) return {};
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
  // The first call returned the full length needed, so 70 characters get 71 bytes, the extra one
  // for the terminator that pop_back removes.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.pop_back();
  return text;
}

void emitProfilingLine(const std::string& message, const AppLogger& logger) {
  const std::string line = "[Profiling] " + message + "\n";
  ssize_t written;
  // A signal can interrupt the write before any byte goes out; only that case is retried.
  do {
    written = ::write(STDERR_FILENO, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
  } else if (static_cast<std::size_t>(written) < line.size()) {
    logger.warning("Failed to write profiling log: short write");
  }
}

}  // namespace sonmark::offline
