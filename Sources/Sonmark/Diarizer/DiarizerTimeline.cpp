/*
 * Keeps per-frame speaker probabilities and turns them into segments held by one speaker object
 * per slot. A chunk's finalized frames are appended while its tentative frames replace the earlier
 * ones, and both go through segmentationPass, which carries its hysteresis between chunks in
 * states_. Absolute frame numbers are derived from finalizedFrameCount_, so the order of
 * segmenting and raising that count matters. Array lengths are checked against the constant
 * config_ before mutex_ is taken; the Locked helpers expect it held, and since the mutex is not
 * recursive they must not call the public methods.
 */
#include "Sonmark/Diarizer/DiarizerTimeline.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace sonmark {

namespace {

// Runs inside the initializer list, so a bad slot count throws before it is used to size states_
// or as a divisor.
const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
  if (config.numSpeakers < 1) {
    throw std::invalid_argument("A diarizer timeline needs at least one speaker slot, got " +
                                std::to_string(config.numSpeakers));
  }
  if (config.maxStoredFrames && *config.maxStoredFrames < 0) {
    throw std::invalid_argument("A diarizer timeline cannot keep a negative number of frames (" +
                                std::to_string(*config.maxStoredFrames) + ")");
  }
  return config;
}

// Marks "no such frame or slot"; it compares unequal to everything, itself included, so callers
// have to test it with std::isnan.
constexpr float notAProbability = std::numeric_limits<float>::quiet_NaN();

// Whole frames a stated count may use: never negative, never more than the array holds.
int64_t usableFrames(int64_t statedCount, std::size_t length, int64_t numSpeakers) {
  // With 4 speakers, 24 floats hold 6 frames: a stated 10 becomes 6, a stated 5 stays 5 and a
  // stated -1 becomes 0.
  return std::clamp<int64_t>(statedCount, 0, static_cast<int64_t>(length) / numSpeakers);
}

}  // namespace

// config_ is declared before states_ and so is initialized first; states_ takes its size from the
// checked copy and keeps one entry per slot from then on.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(checked(config)), states_(static_cast<std::size_t>(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
  // The speaker map is still empty here, so the false for keepingSpeakers drops nothing.
  rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

// Reads

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  std::lock_guard lock(mutex_);
  return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  std::lock_guard lock(mutex_);
  return tentativePredictions_;
}

int64_t DiarizerTimeline::numFinalizedFrames() const {
  std::lock_guard lock(mutex_);
  // Counts frames received, not frames stored, so it can exceed what finalizedPredictions_ still
  // holds.
  return finalizedFrameCount_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

int64_t DiarizerTimeline::numFrames() const {
  std::lock_guard lock(mutex_);
  // Both terms are read under one lock; adding the results of the two separate getters could count
  // a chunk that arrives in between wrongly.
  return finalizedFrameCount_ + static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

float DiarizerTimeline::finalizedDuration() const {
  // The count is read under the lock inside the getter; config_ is const and needs none.
  return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::tentativeDuration() const {
  return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::duration() const { return static_cast<float>(numFrames()) * config_.frameDurationSeconds; }

bool DiarizerTimeline::hasSegments() const {
  // Speakers are asked outside the timeline's lock: each answers under its own.
  for (const auto& entry : speakers()) {
    if (entry.second->hasSegments()) return true;
  }
  return false;
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  std::lock_guard lock(mutex_);
  // Copies the map but shares the speakers, so a caller's copy stays iterable and keeps them alive
  // while slots are replaced.
  return speakers_;
}

void DiarizerTimeline::setSpeakers(SpeakerMap speakers) {
  std::lock_guard lock(mutex_);
  // Null entries go before the loop below dereferences them. With 4 slots, keys -1 and 4 are
  // dropped as well.
  std::erase_if(speakers, [this](const auto& entry) {
    return entry.first < 0 || entry.first >= config_.numSpeakers || entry.second == nullptr;
  });
  for (const auto& [slot, speaker] : speakers) speaker->setIndex(slot);
  // states_ is left alone, so a run that is open in a slot continues with whichever speaker now
  // sits there.
  speakers_ = std::move(speakers);
}

float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
  const int64_t n = config_.numSpeakers;
  if (speaker < 0 || speaker >= n || frame < 0) return notAProbability;
  std::lock_guard lock(mutex_);
  const int64_t retained = static_cast<int64_t>(finalizedPredictions_.size()) / n;
  // The array holds the newest frames, so its first row is the count minus the rows held. With 100
  // frames received and 30 retained, row 0 is frame 70; for 4 speakers, speaker 1 at frame 72 is
  // element 2 * 4 + 1 = 9.
  const int64_t firstRetained = finalizedFrameCount_ - retained;
  if (frame < firstRetained || frame >= finalizedFrameCount_) return notAProbability;
  return finalizedPredictions_[static_cast<std::size_t>((frame - firstRetained) * n + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
  const int64_t n = config_.numSpeakers;
  if (speaker < 0 || speaker >= n || frame < 0) return notAProbability;
  std::lock_guard lock(mutex_);
  const int64_t tentativeFrames = static_cast<int64_t>(tentativePredictions_.size()) / n;
  // Tentative rows start right behind the finalized ones: with 100 finalized and 3 tentative
  // frames, 100 to 102 are valid. The subtraction comes after the lower bound check, so it cannot
  // go negative.
  if (frame < finalizedFrameCount_ || frame - finalizedFrameCount_ >= tentativeFrames) return notAProbability;
  return tentativePredictions_[static_cast<std::size_t>((frame - finalizedFrameCount_) * n + speaker)];
}

// Chunks

void DiarizerTimeline::checkAlignment(std::size_t finalizedLength, std::size_t tentativeLength) const {
  // Reads only the constant config, which is why callers may run it before locking. When both
  // arrays are misaligned, the finalized one is reported.
  const auto n = static_cast<std::size_t>(config_.numSpeakers);
  if (finalizedLength % n != 0) {
    throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedFinalizedPredictions,
                                static_cast<int64_t>(finalizedLength), config_.numSpeakers);
  }
  if (tentativeLength % n != 0) {
    throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedTentativePredictions,
                                static_cast<int64_t>(tentativeLength), config_.numSpeakers);
  }
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  checkAlignment(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
  std::lock_guard lock(mutex_);
  return addChunkLocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
  checkAlignment(finalizedPredictions.size(), tentativePredictions.size());
  const int64_t n = config_.numSpeakers;
  const auto finalizedFrames = static_cast<int64_t>(finalizedPredictions.size()) / n;
  const auto tentativeFrames = static_cast<int64_t>(tentativePredictions.size()) / n;
  // One lock for reading the frame count and adding, so the reported start is never stale.
  std::lock_guard lock(mutex_);
  // The arrays are whole frames at this point, so the stated counts equal what they hold and the
  // clamping in addChunkLocked changes nothing.
  return addChunkLocked(DiarizerChunkResult(finalizedFrameCount_, std::move(finalizedPredictions), finalizedFrames,
                                            std::move(tentativePredictions), tentativeFrames));
}

// Takes a chunk in a fixed order: store, clear the tentative segments, re-file the revisable ones,
// count, segment, trim, collect. The chunk's own startFrame plays no part in placing it; its
// frames go behind those already held.
DiarizerTimelineUpdate DiarizerTimeline::addChunkLocked(const DiarizerChunkResult& chunk) {
  const int64_t n = config_.numSpeakers;
  const int64_t finalizedFrames = usableFrames(chunk.finalizedFrameCount, chunk.finalizedPredictions.size(), n);
  const int64_t tentativeFrames = usableFrames(chunk.tentativeFrameCount, chunk.tentativePredictions.size(), n);
  // The spans cut off values beyond the stated count, so surplus frames are neither stored nor
  // segmented.
  const std::span<const float> finalized(chunk.finalizedPredictions.data(), static_cast<std::size_t>(finalizedFrames * n));
  const std::span<const float> tentative(chunk.tentativePredictions.data(),
                                         static_cast<std::size_t>(tentativeFrames * n));

  finalizedPredictions_.insert(finalizedPredictions_.end(), finalized.begin(), finalized.end());
  tentativePredictions_.assign(tentative.begin(), tentative.end());

  // Tentative segments were derived from frames that this chunk supersedes. Left in place, they
  // would appear twice once the passes below file them again.
  for (const auto& entry : speakers_) entry.second->removeAllTentative(true);
  // Segments still open to revision stay visible as tentative until they settle.
  for (int64_t slot = 0; slot < n; ++slot) {
    const auto& revisable = states_[static_cast<std::size_t>(slot)].revisable;
    if (revisable.empty()) continue;
    auto speaker = speakerForSlot(slot);
    for (const auto& segment : revisable) speaker->appendTentative(segment);
  }

  // Taken before the passes, so that whatever lies behind these counts afterwards is what this
  // chunk settled. A reopening does not disturb them, because it reaches only segments that are
  // unsettled or were emitted in the same pass.
  std::map<int64_t, int64_t> finalizedCounts;
  for (const auto& [slot, speaker] : speakers_) finalizedCounts[slot] = speaker->finalizedSegmentCount();

  // segmentationPass numbers its frames from finalizedFrameCount_, so the count is raised between
  // the two calls. With 100 frames held and a chunk of 6 finalized and 2 tentative frames, the
  // first pass covers 100 to 105 and the second 106 and 107. The second also runs with no
  // tentative frames, to show a run that is still open.
  segmentationPass(finalized, finalizedFrames, true, false);
  finalizedFrameCount_ += finalizedFrames;
  segmentationPass(tentative, tentativeFrames, false, true);
  trimLocked();

  DiarizerTimelineUpdate update{{}, {}, chunk};
  for (const auto& [slot, speaker] : speakers_) {
    const auto known = finalizedCounts.find(slot);
    // A speaker created during the passes has no earlier count, so all its finalized segments are
    // new.
    const int64_t before = known == finalizedCounts.end() ? 0 : known->second;
    auto segments = speaker->finalizedSegments();
    if (static_cast<int64_t>(segments.size()) > before) {
      update.finalizedSegments.insert(update.finalizedSegments.end(), segments.begin() + before, segments.end());
    }
    auto tentativeSegments = speaker->tentativeSegments();
    update.tentativeSegments.insert(update.tentativeSegments.end(), tentativeSegments.begin(), tentativeSegments.end());
  }
  return update;
}

// Drops the oldest rows only; finalizedFrameCount_ and the segments stay, so absolute frame
// numbers remain valid. With 4 speakers, 130 rows and a limit of 100, 30 * 4 = 120 floats go from
// the front. A limit of 0 empties the array.
void DiarizerTimeline::trimLocked() {
  if (!config_.maxStoredFrames) return;
  const int64_t n = config_.numSpeakers;
  const int64_t retained = static_cast<int64_t>(finalizedPredictions_.size()) / n;
  if (retained <= *config_.maxStoredFrames) return;
  const auto excess = static_cast<std::ptrdiff_t>((retained - *config_.maxStoredFrames) * n);
  finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + excess);
}

void DiarizerTimeline::finalize() {
  std::lock_guard lock(mutex_);
  finalizeLocked();
}

void DiarizerTimeline::finalizeLocked() {
  finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
  // The frame count comes from the size of the tentative array, so this has to happen before the
  // array is cleared.
  finalizedFrameCount_ += static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
  tentativePredictions_.clear();
  // The minimum matters here because the segment of a still open run is filed without a length
  // check.
  for (const auto& entry : speakers_) entry.second->finalize(config_.minFramesOn);
  // Revisable segments moved with the tentative lists.
  for (auto& state : states_) state.revisable.clear();
  trimLocked();
}

// Resets and rebuilds

void DiarizerTimeline::resetData() {
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedFrameCount_ = 0;
  // Overwrites the entries instead of clearing the vector, because other methods index states_ by
  // slot without a size check.
  std::fill(states_.begin(), states_.end(), StreamingState{});
}

void DiarizerTimeline::resetLocked(bool keepingSpeakers) {
  resetData();
  if (keepingSpeakers) {
    for (const auto& entry : speakers_) entry.second->reset();
  } else {
    // Releases just the map's references; a reader that still holds such a speaker keeps it with
    // its segments.
    speakers_.clear();
  }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  std::lock_guard lock(mutex_);
  resetLocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const SpeakerPredicate& keep) {
  std::lock_guard lock(mutex_);
  resetData();
  // The predicate is asked before the speakers are emptied, so it can decide by their segments.
  // Rejected speakers leave the map without being emptied.
  std::erase_if(speakers_, [&keep](const auto& entry) { return !keep(*entry.second); });
  for (const auto& entry : speakers_) entry.second->reset();
}

void DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                               bool keepingSpeakers, bool isComplete) {
  // Checked before the lock and the reset, so a misaligned array throws while the old contents are
  // intact.
  checkAlignment(finalizedPredictions.size(), tentativePredictions.size());
  const int64_t n = config_.numSpeakers;
  std::lock_guard lock(mutex_);
  resetLocked(keepingSpeakers);
  finalizedPredictions_ = std::move(finalizedPredictions);
  tentativePredictions_ = std::move(tentativePredictions);
  const auto finalizedFrames = static_cast<int64_t>(finalizedPredictions_.size()) / n;
  // The reset has set finalizedFrameCount_ to 0, so this pass numbers from frame 0. The count is
  // set afterwards to let the tentative pass continue behind it, and trimming waits until both
  // passes have seen the whole arrays.
  segmentationPass(finalizedPredictions_, finalizedFrames, true, false);
  finalizedFrameCount_ = finalizedFrames;
  segmentationPass(tentativePredictions_, static_cast<int64_t>(tentativePredictions_.size()) / n, false, true);
  if (isComplete) {
    finalizeLocked();
  } else {
    trimLocked();
  }
}

// Speakers

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::existingSpeaker(int64_t slot) const {
  auto found = speakers_.find(slot);
  return found == speakers_.end() ? nullptr : found->second;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::speakerForSlot(int64_t slot) {
  // operator[] inserts a null entry for a missing slot, which the next line fills before anything
  // else can see it under the lock.
  auto& speaker = speakers_[slot];
  if (speaker == nullptr) speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), slot);
  return speaker;
}

std::optional<int64_t> DiarizerTimeline::slotFor(std::optional<int64_t> index) const {
  // An explicit index is checked for range only, so it may name a taken slot. Without one the
  // lowest gap is used: with slots 0 and 2 taken, that is 1.
  if (index) {
    if (*index < 0 || *index >= config_.numSpeakers) return std::nullopt;
    return index;
  }
  for (int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
    if (!speakers_.contains(slot)) return slot;
  }
  return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<int64_t> index) {
  std::lock_guard lock(mutex_);
  const auto slot = slotFor(index);
  if (!slot) return nullptr;
  // Reached only with an explicit index, since slotFor otherwise returns a free slot. The existing
  // object stays, and setName gets the argument even when it is absent.
  if (auto speaker = existingSpeaker(*slot)) {
    speaker->setName(std::move(name));
    return speaker;
  }
  auto speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), *slot, std::move(name));
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> index,
                                                                 bool transferCurrentSegment) {
  if (speaker == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  const auto slot = slotFor(index);
  if (!slot) return nullptr;
  // Without the transfer the hysteresis stays, so an open run goes on and its next segment,
  // reaching back to the run's start, is filed with the new speaker.
  if (transferCurrentSegment) {
    auto& state = states_[static_cast<std::size_t>(*slot)];
    auto current = existingSpeaker(*slot);
    if (state.isSpeaking && current != nullptr) {
      const auto last = current->lastSegment();
      // Tells the open run's segment from an older closed one. If the run began at frame 40, a
      // last segment starting at 40 moves, while one starting at 12 stays with the previous
      // speaker.
      if (last && last->startFrame >= state.startFrame) {
        if (auto open = current->popLast()) speaker->append(std::move(*open));
      }
    }
    // Forgets the last closed segment too, so a later onset cannot reopen one that belongs to the
    // replaced speaker.
    state = StreamingState{};
  }
  speaker->setIndex(*slot);
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t index, bool clearCurrentSegment) {
  if (index < 0 || index >= config_.numSpeakers) return nullptr;
  std::lock_guard lock(mutex_);
  // Happens even when the slot has no speaker. If the state is kept, an open run survives, and the
  // next chunk creates a fresh speaker for it through speakerForSlot.
  if (clearCurrentSegment) states_[static_cast<std::size_t>(index)] = StreamingState{};
  auto found = speakers_.find(index);
  if (found == speakers_.end()) return nullptr;
  // The pointer is moved out first because erase destroys the map entry that holds it.
  auto speaker = std::move(found->second);
  speakers_.erase(found);
  return speaker;
}

}  // namespace sonmark
