/*
 * Sends the begin and end events of named intervals to one process-wide sink. beginInterval draws
 * an id, emits the begin and returns an Interval that shares the signposter's identity; its end(),
 * called directly, by the destructor or by a move assignment, emits the end under the same id. The
 * sink is looked up anew for each event, so one replaced midway leaves the end to its successor.
 */
#include "Sonmark/Platform/Signpost.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace sonmark {

// Shared by the signposter and its intervals, so an interval may outlive a moved signposter.
struct Signposter::Identity {
  std::string subsystem;
  std::string category;
};

namespace {

struct SinkHolder {
  std::mutex mutex;
  std::shared_ptr<Signposter::Sink> sink;
};

// Never destroyed: intervals may still end while the process exits.
SinkHolder& holder() {
  static auto* instance = new SinkHolder;
  return *instance;
}

std::atomic<bool> sinkInstalled{false};
std::atomic<uint64_t> nextIntervalId{1};

}  // namespace

void Signposter::setSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(holder().mutex);
  sinkInstalled = sink != nullptr;
  holder().sink = std::move(sink);
}

std::shared_ptr<Signposter::Sink> Signposter::sink() {
  // The flag spares the lock on the common path without a sink.
  if (!sinkInstalled.load(std::memory_order_acquire)) return nullptr;
  // The sink may have been removed since the flag was read, and then this returns null. The
  // returned shared_ptr keeps the sink alive while the caller records outside the lock.
  std::lock_guard lock(holder().mutex);
  return holder().sink;
}

Signposter::Signposter(std::string subsystem, std::string category)
    : identity_(std::make_shared<const Identity>(Identity{std::move(subsystem), std::move(category)})) {}

const std::string& Signposter::subsystem() const { return identity_->subsystem; }
const std::string& Signposter::category() const { return identity_->category; }

Signposter::Interval Signposter::beginInterval(std::string_view name, std::string_view message) const {
  Interval interval(identity_, std::string(name), nextIntervalId.fetch_add(1, std::memory_order_relaxed));
  if (const auto target = sink()) {
    target->record({Event::Kind::begin, identity_->subsystem, identity_->category, interval.name_, interval.id_,
                    std::string(message)});
  }
  return interval;
}

Signposter::Interval::Interval(std::shared_ptr<const Identity> identity, std::string name, uint64_t id)
    : identity_(std::move(identity)), name_(std::move(name)), id_(id) {}

// Marks the source ended, so its destructor emits nothing and the end comes from the new interval.
Signposter::Interval::Interval(Interval&& other) noexcept
    : identity_(std::move(other.identity_)),
      name_(std::move(other.name_)),
      id_(other.id_),
      ended_(std::exchange(other.ended_, true)) {}

Signposter::Interval& Signposter::Interval::operator=(Interval&& other) noexcept {
  if (this != &other) {
    // The interval being overwritten would otherwise lose its end event.
    if (!ended_) end();
    identity_ = std::move(other.identity_);
    name_ = std::move(other.name_);
    id_ = other.id_;
    ended_ = std::exchange(other.ended_, true);
  }
  return *this;
}

Signposter::Interval::~Interval() {
  if (!ended_) end();
}

void Signposter::Interval::end(std::string_view message) {
  // A moved-from interval has no identity and stays silent.
  if (identity_ == nullptr) return;
  const bool again = ended_;
  // Set even without a sink, so a later call counts as a repeat and the destructor stays silent.
  ended_ = true;
  if (const auto target = sink()) {
    target->record({Event::Kind::end, identity_->subsystem, identity_->category, name_, id_,
                    again ? std::string("[Error] Interval already ended") : std::string(message)});
  }
}

}  // namespace sonmark
