/*
 * Hands each message to the sink AppLogger returns at that moment, building the string only if
 * that sink enables the type.
 */
#include "Sonmark/Foundation/SystemLogger.h"

namespace sonmark {

SystemLogger::SystemLogger(std::string category, std::string subsystem)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void SystemLogger::log(LogSink::Type type, std::string_view message) const {
  if (auto target = AppLogger::sink(); target && target->isEnabled(type)) {
    target->write(subsystem_, category_, type, std::string(message));
  }
}

}  // namespace sonmark
