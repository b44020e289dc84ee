#pragma once

#include <string_view>

namespace sonmark {

// Platform layers sit below the library's logger, so they log through a hook that the logger
// installs (Foundation/AppLogger). Until it is installed, entries are dropped.
namespace PlatformLog {

enum class Level { debug, info, notice, warning, error, fault };

using Handler = void (*)(Level level, std::string_view category, std::string_view message);

void setHandler(Handler handler);
void write(Level level, std::string_view category, std::string_view message);

inline void debug(std::string_view category, std::string_view message) {
  write(Level::debug, category, message);
}

}  // namespace PlatformLog
}  // namespace sonmark
