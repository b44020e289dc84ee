/*
 * Installs a shared in-memory sink in Signposter for the recorder's lifetime, so that a test can
 * read back the begin and end events it caused. Writing, reading and clearing take the one mutex
 * inside the sink, and the derived views work on a copy of the list. Going away sets no sink
 * instead of putting an earlier one back, so use one recorder at a time.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonmark/Platform/Signpost.h"

namespace sonmark::testing {

// Records every signpost while installed; removes itself when it goes.
class SignpostRecorder {
 public:
  SignpostRecorder() : sink_(std::make_shared<Sink>()) { Signposter::setSink(sink_); }
  ~SignpostRecorder() { Signposter::setSink(nullptr); }
  SignpostRecorder(const SignpostRecorder&) = delete;
  SignpostRecorder& operator=(const SignpostRecorder&) = delete;

  std::vector<Signposter::Event> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  // "+Name" for a begin, "-Name" for an end, in order.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      out.push_back((event.kind == Signposter::Event::Kind::begin ? "+" : "-") + event.name);
    }
    return out;
  }
  std::size_t begins(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& event : events()) {
      // The conditional covers the whole && expression: an end event of the same name adds 0.
      count += event.kind == Signposter::Event::Kind::begin && event.name == name ? 1 : 0;
    }
    return count;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
  }

 private:
  struct Sink : Signposter::Sink {
    std::mutex mutex;
    std::vector<Signposter::Event> events;
    void record(const Signposter::Event& event) override {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace sonmark::testing
