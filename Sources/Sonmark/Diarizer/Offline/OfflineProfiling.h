#pragma once

#include <chrono>
#include <string>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark::offline {

using Clock = std::chrono::steady_clock;

// The signpost subsystem of every offline stage.
inline constexpr const char* kSignpostSubsystem = "com.sonmark.diarization";

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// printf-style formatting of one value ("%.3f").
std::string formatted(const char* format, double value);

// Writes "[Profiling] " + message + a line feed to standard error in one write; a failed write
// is logged as the warning "Failed to write profiling log: " + the reason through `logger`.
void emitProfilingLine(const std::string& message, const AppLogger& logger);

}  // namespace sonmark::offline
