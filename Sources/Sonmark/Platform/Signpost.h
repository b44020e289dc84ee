#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sonmark {

// Signpost intervals that mark model calls, clustering steps and processing stages for a
// profiler. Linux has no system signpost log: events go to one process-wide sink, and without a
// sink nothing is emitted. Tests install a recording sink.
class Signposter {
 public:
  static constexpr const char* pointsOfInterest = "PointsOfInterest";

  struct Event {
    enum class Kind { begin, end };
    Kind kind = Kind::begin;
    std::string subsystem;
    std::string category;
    std::string name;
    uint64_t id = 0;
    std::string message;
  };

  class Sink {
   public:
    virtual ~Sink() = default;
    // May be called from any thread.
    virtual void record(const Event& event) = 0;
  };

  struct Identity;

  // One open interval. It ends when end() is called or, if still open, when it is destroyed.
  // Ending it a second time emits an end carrying "[Error] Interval already ended".
  class Interval {
   public:
    Interval(Interval&& other) noexcept;
    Interval& operator=(Interval&& other) noexcept;
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;
    ~Interval();

    void end(std::string_view message = {});
    uint64_t id() const { return id_; }
    bool isEnded() const { return ended_; }

   private:
    friend class Signposter;
    Interval(std::shared_ptr<const Identity> identity, std::string name, uint64_t id);
    std::shared_ptr<const Identity> identity_;
    std::string name_;
    uint64_t id_ = 0;
    bool ended_ = false;
  };

  // Passing null removes the sink.
  static void setSink(std::shared_ptr<Sink> sink);
  static std::shared_ptr<Sink> sink();
  static bool isEnabled() { return sink() != nullptr; }

  Signposter(std::string subsystem, std::string category);

  // A fresh id; the begin event is emitted when a sink is installed.
  Interval beginInterval(std::string_view name, std::string_view message = {}) const;

  const std::string& subsystem() const;
  const std::string& category() const;

 private:
  std::shared_ptr<const Identity> identity_;
};

}  // namespace sonmark
