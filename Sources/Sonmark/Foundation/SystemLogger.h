#pragma once

#include <string>
#include <string_view>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// A logger that writes to the system log only: the same sink as AppLogger, but nothing is
// echoed to standard error, whatever the level. The offline recognisers log through it under
// the subsystem "Sonmark" with their type name as category.
class SystemLogger {
 public:
  explicit SystemLogger(std::string category, std::string subsystem = "Sonmark");

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(LogSink::Type::debug, message); }
  void info(std::string_view message) const { log(LogSink::Type::info, message); }
  void notice(std::string_view message) const { log(LogSink::Type::defaultType, message); }
  void error(std::string_view message) const { log(LogSink::Type::error, message); }
  void fault(std::string_view message) const { log(LogSink::Type::fault, message); }

  void log(LogSink::Type type, std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace sonmark
