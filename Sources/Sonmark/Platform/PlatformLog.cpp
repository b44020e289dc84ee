#include "Sonmark/Platform/PlatformLog.h"

#include <atomic>

namespace sonmark::PlatformLog {
namespace {

// Constant-initialised, so a handler installed during static initialisation is never lost.
std::atomic<Handler> installed{nullptr};

}  // namespace

void setHandler(Handler handler) { installed.store(handler); }

void write(Level level, std::string_view category, std::string_view message) {
  if (const Handler handler = installed.load()) handler(level, category, message);
}

}  // namespace sonmark::PlatformLog
