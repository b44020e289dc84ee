#pragma once

#include <string>
#include <string_view>

namespace sonmark {

// Signpost intervals that mark model calls and clustering steps for a profiler. Linux has no
// system signpost log, so intervals are recorded nowhere; call sites keep their brackets so a
// tracing backend can be attached here alone.
class Signposter {
 public:
  static constexpr const char* pointsOfInterest = "PointsOfInterest";

  // An open interval; it ends when destroyed or when end() is called.
  class Interval {
   public:
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;
    Interval(Interval&&) = default;
    ~Interval() { end(); }
    void end() {}

   private:
    friend class Signposter;
    Interval() = default;
  };

  Signposter(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  Interval beginInterval(std::string_view /*name*/) const { return Interval(); }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace sonmark
