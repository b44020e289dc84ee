/*
 * Holds one speaker's name, index and two segment lists, finalized and tentative, behind a single
 * mutex. Each public method locks once and then works on the members directly or through the
 * file-local helpers, which take no lock themselves; no method calls another locking one. Getters
 * return copies, so a list obtained earlier does not follow later changes, and two successive
 * calls may see different states. Tentative segments either move to the finalized list through
 * finalize or are dropped.
 */
#include "Sonmark/Diarizer/DiarizerSpeaker.h"

#include <algorithm>
#include <utility>

namespace sonmark {

namespace {

// Reads the list without locking, so the caller must hold the mutex. An empty list gives 0.
float durationOf(const std::vector<DiarizerSegment>& segments) {
  float total = 0;
  for (const auto& segment : segments) total += segment.duration();
  return total;
}

// The end frame is exclusive: a segment from 10 to 25 counts 15 frames. Overlapping segments are
// each counted in full.
int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
  int64_t total = 0;
  for (const auto& segment : segments) total += segment.endFrame - segment.startFrame;
  return total;
}

// Moves the element out before pop_back destroys it; the caller must hold the mutex.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
  if (segments.empty()) return std::nullopt;
  DiarizerSegment last = std::move(segments.back());
  segments.pop_back();
  return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(UUID id, int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

std::optional<std::string> DiarizerSpeaker::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void DiarizerSpeaker::setName(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

int64_t DiarizerSpeaker::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

void DiarizerSpeaker::setIndex(int64_t index) {
  std::lock_guard lock(mutex_);
  index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::lock_guard lock(mutex_);
  return finalized_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard lock(mutex_);
  finalized_ = std::move(segments);
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::lock_guard lock(mutex_);
  return tentative_;
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard lock(mutex_);
  tentative_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
  std::lock_guard lock(mutex_);
  // Only an absent name falls back to the index, as in "Speaker 3"; an empty name is returned as
  // it is.
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
  std::lock_guard lock(mutex_);
  return !finalized_.empty() || !tentative_.empty();
}

int64_t DiarizerSpeaker::segmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(finalized_.size() + tentative_.size());
}

int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(finalized_.size());
}

int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(tentative_.size());
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  std::lock_guard lock(mutex_);
  // Any tentative segment wins over the finalized ones; frame positions are not compared.
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
  std::lock_guard lock(mutex_);
  // Both sums are taken under one lock, so a concurrent finalize cannot make a segment count twice
  // or go missing.
  return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
  std::lock_guard lock(mutex_);
  return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
  std::lock_guard lock(mutex_);
  return durationOf(tentative_);
}

int64_t DiarizerSpeaker::numSpeechFrames() const {
  std::lock_guard lock(mutex_);
  return framesOf(finalized_) + framesOf(tentative_);
}

int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  std::lock_guard lock(mutex_);
  return framesOf(finalized_);
}

int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  std::lock_guard lock(mutex_);
  return framesOf(tentative_);
}

// The segment's own flag picks the list, whereas appendFinalized and appendTentative do not look
// at it. Segments go at the end without sorting, so callers must add them in time order if
// lastSegment is to return the latest.
void DiarizerSpeaker::append(DiarizerSegment segment) {
  std::lock_guard lock(mutex_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
  std::lock_guard lock(mutex_);
  finalized_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
  std::lock_guard lock(mutex_);
  tentative_.push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  std::lock_guard lock(mutex_);
  return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  std::lock_guard lock(mutex_);
  return popBack(tentative_);
}

// Looks in the chosen list only and gives nothing when it is empty, even if the other has
// segments.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  std::lock_guard lock(mutex_);
  return popBack(fromFinalized ? finalized_ : tentative_);
}

// Takes from the same list as lastSegment: tentative first, finalized only when no tentative
// segment is left.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  std::lock_guard lock(mutex_);
  if (!tentative_.empty()) return popBack(tentative_);
  return popBack(finalized_);
}

void DiarizerSpeaker::removeAllTentative(bool keepingCapacity) {
  std::lock_guard lock(mutex_);
  if (keepingCapacity) {
    tentative_.clear();
  } else {
    // clear() would keep the allocation; swapping with an empty temporary releases it at the end
    // of the statement.
    std::vector<DiarizerSegment>().swap(tentative_);
  }
}

// Name and index survive, so the speaker keeps its identity.
void DiarizerSpeaker::reset() {
  std::lock_guard lock(mutex_);
  finalized_.clear();
  tentative_.clear();
}

void DiarizerSpeaker::finalize(std::optional<int64_t> enforcingMinFramesOn) {
  std::lock_guard lock(mutex_);
  for (auto& segment : tentative_) {
    // With a minimum of 5, a segment from 100 to 104 has 4 frames and is skipped, while 100 to 105
    // is kept. Without a minimum every segment passes.
    if (enforcingMinFramesOn && segment.endFrame - segment.startFrame < *enforcingMinFramesOn) continue;
    finalized_.push_back(std::move(segment));
  }
  // Removes the moved-from segments together with the skipped short ones, which are therefore lost
  // for good.
  tentative_.clear();
}

// Searches one list only and removes at most one segment; false means the id was not in that list.
bool DiarizerSpeaker::removeSegment(const UUID& segmentId, bool fromFinalized) {
  std::lock_guard lock(mutex_);
  auto& segments = fromFinalized ? finalized_ : tentative_;
  // The copy looked for is almost always the last one.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (it->id == segmentId) {
      // erase needs a forward iterator, and base() points one element past the one a reverse
      // iterator refers to. In a list of three, a match on the last has base() at the end, and
      // stepping once first gives index 2. Returning at once avoids using the iterators that erase
      // invalidates.
      segments.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

}  // namespace sonmark
