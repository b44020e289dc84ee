/*
 * Runs a finished recording, or a sample of one speaker's voice, through the model under one lock
 * and leaves the result on the timeline. A recording is cut up by a feature loader of its own, and
 * its probabilities are collected and handed over in a single rebuild. An enrolment sample goes
 * through the live front end and the streaming chunk path instead. Both work on the same model
 * state: a successful enrolment leaves it filled but clears the stream counters, so a recording
 * processed next counts as untouched and keeps the enrolled speakers by default.
 */
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "Sonmark/Diarizer/Sortformer/SortformerDiarizer.h"
#include "Sonmark/Foundation/AudioConverter.h"

namespace sonmark {
namespace {

// The text is cut at 63 characters plus the terminator, so an oversized number is shortened rather
// than written past the array.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Whole recordings

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      ProgressCallback progressCallback) {
  // Resampling happens before the lock is taken, so it does not hold up other callers. The vector
  // has to outlive the locked call, which sees it only through a span.
  std::vector<float> converted;
  if (needsConversion(sourceSampleRate)) converted = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard lock(lock_);
  return processCompleteLocked(needsConversion(sourceSampleRate) ? std::span<const float>(converted) : samples,
                               keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      ProgressCallback progressCallback) {
  const AudioConverter converter(static_cast<double>(config_.sampleRate()));
  // Decoding the file also stays outside the lock; a failure here leaves the diarizer as it was.
  const auto samples = converter.resampleAudioFile(audioFile);
  std::lock_guard lock(lock_);
  return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback) {
  if (!models_) throw SortformerError::notInitialized();
  // True when no stream audio has arrived and no chunk has run since the buffers were last
  // cleared, which is also how a successful enrolment leaves things. Without an explicit choice,
  // speakers are then kept; after a stream has begun they are dropped together with the model
  // state.
  const bool untouched = featureBuffer_.empty() && frontend_.streamLength() == 0 && diarizerChunkIndex_ == 0;
  const bool keep = keepingEnrolledSpeakers.value_or(untouched);
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);

  const std::int64_t speakers = config_.numSpeakers;
  const std::int64_t sub = config_.subsamplingFactor;
  const auto total = static_cast<std::int64_t>(samples.size());
  const std::int64_t frames = framesBeginningWithin(total);
  // Features run on past the end until every frame that begins within the recording is a core
  // frame; chunks whose right context is the recording's own give finalized frames, the rest
  // tentative ones, and frames made only of padding are dropped.
  auto loader = SortformerFeatureLoader::coveringEveryFrame(config_, samples);
  std::vector<float> finalized;
  std::vector<float> tentative;
  std::int64_t chunks = 0;
  while (auto chunk = loader.next()) {
    // Mel rows become model frames: the left context is rounded to the nearest frame, the right
    // one up. With a subsampling of 8, a left offset of 8 gives (8 + 4) / 8 = 1 and a right offset
    // of 56 gives 63 / 8 = 7.
    const std::int64_t leftContext = (chunk->leftOffset + sub / 2) / sub;
    const std::int64_t rightContext = (chunk->rightOffset + sub - 1) / sub;
    const auto update = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, leftContext, rightContext);
    // The loader counts the chunks backed by the recording's own rows, and those come first. With
    // 3 of them among 5 chunks, chunks 0 to 2 are finalized and 3 and 4 are tentative.
    auto& target = chunks < loader.numChunks() ? finalized : tentative;
    target.insert(target.end(), update.confirmed.begin(), update.confirmed.end());
    ++chunks;
    ++diarizerChunkIndex_;
    if (progressCallback) {
      // The last core usually reaches past the recording, so the position is capped at the total.
      // With 7680 samples per chunk and 16000 in all, the third chunk would report 23040 and
      // reports 16000.
      const std::int64_t covered = diarizerChunkIndex_ * config_.chunkLen * sub * config_.melStride();
      progressCallback(std::min(total, covered), total, chunks);
    }
  }
  // The finalized values are cut first, so the unsigned subtraction below cannot wrap. For 10
  // frames of 4 speakers the limit is 40: with 24 finalized and 24 tentative values, the tentative
  // ones shrink to 16.
  const auto limit = static_cast<std::size_t>(frames * speakers);
  if (finalized.size() > limit) finalized.resize(limit);
  if (tentative.size() > limit - finalized.size()) tentative.resize(limit - finalized.size());

  // Counted before the vectors are moved into the timeline; tentative frames are included.
  const auto values = static_cast<std::int64_t>(finalized.size() + tentative.size());
  numFramesProcessed_ = values / speakers;
  if (config_.debugMode) {
    std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_ << ", totalProbs=" << values
              << ", totalFrames=" << numFramesProcessed_ << std::endl;
  }
  timeline_->rebuild(std::move(finalized), std::move(tentative), keep, finalizeOnCompletion);
  return timeline_;
}

// Enrolment

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
  const std::string description = name ? "named '" + *name + "'" : "(no name)";
  // Empty audio is turned away before the lock and the model check, so it gives null even when no
  // model is loaded.
  if (audio.empty()) {
    logger_.warning("Failed to enroll speaker " + description + " because no speech detected");
    return nullptr;
  }
  const auto samples = normalizeSamples(audio, sourceSampleRate);
  std::lock_guard lock(lock_);
  return enrollSpeakerLocked(samples, description, name, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerLocked(std::span<const float> samples,
                                                                         const std::string& description,
                                                                         const std::optional<std::string>& name,
                                                                         bool overwrite) {
  if (!models_) throw SortformerError::notInitialized();
  if (timeline_->hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  timeline_->reset(true);
  // The speakers that remain after the reset. Anyone else who shows up below was created by the
  // enrolment audio.
  std::set<std::int64_t> known;
  for (const auto& [index, speaker] : timeline_->speakers()) known.insert(index);
  // Clears the stream's buffers and counters but not state_, so what the model has learned of the
  // voice stays for the next stream.
  const auto clearBuffers = [&] {
    numFramesProcessed_ = 0;
    diarizerChunkIndex_ = 0;
    startFeat_ = 0;
    featureBuffer_.clear();
    frontend_.reset();
  };
  // The enrolment audio goes on top of what the model state already holds.
  diarizerChunkIndex_ = 0;
  startFeat_ = 0;
  featureBuffer_.clear();
  frontend_.reset();

  frontend_.append(samples);
  // Rows for one core and its right context; the first chunk of a stream has no left context to
  // wait for.
  preprocessAudioToFeatureTargetLocked((config_.chunkLen + config_.chunkRightContext) * config_.subsamplingFactor);
  auto chunk = makeStreamingChunkLocked();
  if (!chunk) {
    // Seconds per model frame times the frames needed. A subsampling of 8, a stride of 160 and a
    // rate of 16000 give 0.08 s, so 6 + 7 frames make 1.04 s.
    const float seconds = static_cast<float>(config_.subsamplingFactor) * static_cast<float>(config_.melStride()) /
                          static_cast<float>(config_.sampleRate()) *
                          static_cast<float>(config_.chunkLen + config_.chunkRightContext);
    logger_.warning("Failed to enroll speaker " + description + ": not enough audio was provided. " +
                    "Please provide at least " + formatted("%.2f", seconds) + " seconds of speech.");
    return nullptr;
  }
  while (chunk) {
    publishLocked(*chunk);
    chunk = makeStreamingChunkLocked();
  }

  std::shared_ptr<DiarizerSpeaker> chosen;
  // The speaker with the most speech frames is taken as the enrolled one; on a tie the one met
  // first stays.
  for (const auto& [index, speaker] : timeline_->speakers()) {
    if (!chosen || speaker->numSpeechFrames() > chosen->numSpeechFrames()) chosen = speaker;
  }
  // Reads known by reference when called, so an index inserted before the call survives the reset
  // as well.
  const auto keepKnown = [&] {
    timeline_->resetKeepingSpeakersWhere(
        [&](const DiarizerSpeaker& speaker) { return known.count(speaker.index()) > 0; });
  };
  std::shared_ptr<DiarizerSpeaker> result;
  if (!chosen || !chosen->hasSegments()) {
    logger_.warning("Failed to enroll speaker " + description + " because no speech detected");
  } else {
    if (const auto old = chosen->name()) {
      // The existing name wins: the timeline goes back to the known speakers, and the enrolment
      // rows are dropped.
      if (!overwrite) {
        logger_.warning("Failed to enroll speaker " + description + ": diarizer matched existing speaker '" + *old +
                        "' " + "at index " + std::to_string(chosen->index()) +
                        " and overwritingAssignedSpeakerName=false");
        keepKnown();
        clearBuffers();
        return nullptr;
      }
      logger_.warning("Newly-enrolled speaker " + description + " will overwrite the old one named " + *old +
                      " at index " + std::to_string(chosen->index()));
    }
    chosen->setName(name);
    // Must come before keepKnown(), which would otherwise remove the speaker just enrolled.
    known.insert(chosen->index());
    result = chosen;
  }
  keepKnown();
  clearBuffers();
  if (result) {
    logger_.info("Enrolled speaker " + description + " with " + std::to_string(samples.size()) + " samples " + "(" +
                 formatted("%.1f", static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate())) +
                 "s), " + "spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
  }
  return result;
}

}  // namespace sonmark
