#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonmark {

// Receives every log entry in place of the system log; tests install a capturing sink.
class LogSink {
 public:
  enum class Type { debug, info, defaultType, error, fault };
  virtual ~LogSink() = default;
  virtual bool isEnabled(Type type) const = 0;
  virtual void write(const std::string& subsystem, const std::string& category, Type type,
                     const std::string& message) = 0;
};

class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  static std::optional<Level> levelFromRawValue(int raw);
  static const char* levelWord(Level level);
  static LogSink::Type logType(Level level);

  // Read only when a logger is made with the category-only constructor.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  // The sink shared by every logger; syslog(3) unless replaced. Passing null restores syslog.
  static void setSink(std::shared_ptr<LogSink> sink);
  static std::shared_ptr<LogSink> sink();
  // Debug entries reach the system log only when enabled.
  static void setDebugEnabled(bool enabled);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  void log(Level level, std::string_view message) const;

 private:
  void logToConsoleSynchronously(Level level, std::string_view message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace sonmark
