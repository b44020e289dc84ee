/*
 * Sends log entries to one process-wide sink and echoes warnings and worse to stderr.
 * AppLogger::log maps the level to a sink type, copies the shared sink pointer under the state
 * mutex, and writes after that lock is released. The default sink forwards to syslog(3). A handler
 * installed during static initialization feeds platform entries into the same path. A logger fixes
 * its subsystem at construction, so changing the default affects only loggers made later.
 */
#include "Sonmark/Foundation/AppLogger.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "Sonmark/Platform/PlatformLog.h"

namespace sonmark {
namespace {

std::atomic<bool> debugEnabled{false};

class SyslogSink final : public LogSink {
 public:
  bool isEnabled(Type type) const override { return type != Type::debug || debugEnabled.load(); }

  void write(const std::string& subsystem, const std::string& category, Type type,
             const std::string& message) override {
    {
      // openlog keeps the pointer, so the ident must outlive every later syslog call.
      std::lock_guard lock(mutex_);
      // A run of entries from one subsystem costs a single openlog call.
      if (ident_ != subsystem) {
        ident_ = subsystem;
        openlog(ident_.c_str(), LOG_PID, LOG_USER);
      }
    }
    // The message is an argument, never the format, so a percent sign in it prints as it stands.
    syslog(priority(type), "[%s] %s", category.c_str(), message.c_str());
  }

 private:
  static int priority(Type type) {
    switch (type) {
      case Type::debug: return LOG_DEBUG;
      case Type::info: return LOG_INFO;
      case Type::defaultType: return LOG_NOTICE;
      case Type::error: return LOG_ERR;
      case Type::fault: return LOG_CRIT;
    }
    // Reached only by a value outside the enum, which a cast can produce.
    return LOG_NOTICE;
  }

  std::mutex mutex_;
  std::string ident_;
};

struct GlobalLogState {
  std::mutex mutex;
  std::string defaultSubsystem = "com.kestrane";
  std::shared_ptr<LogSink> sink = std::make_shared<SyslogSink>();
};

// Built on first use, so a logger constructed during another file's static initialization still
// finds a valid state.
GlobalLogState& globalState() {
  // Never destroyed: background work may still log while the process exits.
  static GlobalLogState* state = new GlobalLogState();
  return *state;
}

std::string formattedNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The remainder keeps the part below one second: 1700000000123 ms gives 123.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // The text "hh:mm:ss.mmm" takes 12 characters and a terminator, which fits in 16.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis));
  return buffer;
}

// Platform layers log through this handler; each category's logger is made on its first entry,
// as a logger of their own would be.
void logPlatformEntry(PlatformLog::Level level, std::string_view category, std::string_view message) {
  static std::mutex mutex;
  // std::less<> lets find take the string_view directly, so a std::string is built only for a new
  // category.
  static auto* loggers = new std::map<std::string, AppLogger, std::less<>>();
  const AppLogger* logger = nullptr;
  {
    std::lock_guard lock(mutex);
    auto found = loggers->find(category);
    if (found == loggers->end()) {
      found = loggers->emplace(std::string(category), AppLogger(std::string(category))).first;
    }
    // Map nodes stay in place and none is erased, so the pointer remains valid after unlocking.
    // Logging outside the lock keeps a sink that triggers another platform entry from deadlocking
    // here.
    logger = &found->second;
  }
  logger->log(level == PlatformLog::Level::debug     ? AppLogger::Level::debug
              : level == PlatformLog::Level::info    ? AppLogger::Level::info
              : level == PlatformLog::Level::notice  ? AppLogger::Level::notice
              : level == PlatformLog::Level::warning ? AppLogger::Level::warning
              : level == PlatformLog::Level::error   ? AppLogger::Level::error
                                                     : AppLogger::Level::fault,
              message);
}

// The constant exists for its side effect: the comma expression installs the handler while it is
// being initialized.
[[maybe_unused]] const bool platformLogInstalled = (PlatformLog::setHandler(logPlatformEntry), true);

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
  // The bounds follow the enumerators of Level: 5 gives fault, while -1 and 6 give nullopt. A new
  // level needs a new upper bound.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

const char* AppLogger::levelWord(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "INFO";
}

LogSink::Type AppLogger::logType(Level level) {
  switch (level) {
    case Level::debug: return LogSink::Type::debug;
    case Level::info: return LogSink::Type::info;
    case Level::notice: return LogSink::Type::defaultType;
    // Sink types have no warning, so warnings go out as errors; only levelWord still tells them
    // apart.
    case Level::warning:
    case Level::error: return LogSink::Type::error;
    case Level::fault: return LogSink::Type::fault;
  }
  return LogSink::Type::defaultType;
}

std::string AppLogger::defaultSubsystem() {
  auto& state = globalState();
  std::lock_guard lock(state.mutex);
  return state.defaultSubsystem;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  auto& state = globalState();
  std::lock_guard lock(state.mutex);
  state.defaultSubsystem = std::move(subsystem);
}

void AppLogger::setSink(std::shared_ptr<LogSink> sink) {
  auto& state = globalState();
  std::lock_guard lock(state.mutex);
  state.sink = sink ? std::move(sink) : std::make_shared<SyslogSink>();
}

std::shared_ptr<LogSink> AppLogger::sink() {
  auto& state = globalState();
  std::lock_guard lock(state.mutex);
  // Returning a shared_ptr copy keeps the sink alive through a write even if setSink replaces it
  // meanwhile.
  return state.sink;
}

// Only SyslogSink reads this flag; a replacement sink decides for itself in isEnabled.
void AppLogger::setDebugEnabled(bool enabled) { debugEnabled.store(enabled); }

AppLogger::AppLogger(std::string category)
    : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
  const auto type = logType(level);
  // The message is copied into a std::string only once the sink has accepted the type.
  if (auto target = sink(); target && target->isEnabled(type)) {
    target->write(subsystem_, category_, type, std::string(message));
  }
  // Depends on the numeric order of Level, and happens whether or not the sink took the entry.
  if (level >= Level::warning) logToConsoleSynchronously(level, message);
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view message) const {
  std::string line;
  // The fixed parts, time and level word need at most 35 characters here, so 48 avoids a
  // reallocation.
  line.reserve(message.size() + category_.size() + 48);
  line += '[';
  line += formattedNow();
  line += "] [";
  line += levelWord(level);
  line += "] [Sonmark.";
  line += category_;
  line += "] ";
  line += message;
  line += '\n';
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Saved at once, since later library calls may overwrite errno.
    const int failure = errno;
    std::fprintf(stdout, "Failed to write to stderr: %s\n", std::strerror(failure));
    std::fflush(stdout);
  }
}

}  // namespace sonmark
