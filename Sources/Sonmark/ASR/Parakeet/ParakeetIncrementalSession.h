#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkInference.h"
#include "Sonmark/ASR/Parakeet/ParakeetIncrementalState.h"
#include "Sonmark/Vocabulary/PronunciationMatching.h"

namespace sonmark {

class AsrManager;

// Transcribes one growing recording for a caller that receives it in pieces: every window that
// lies wholly inside the audio received is transcribed once, as soon as the audio completes it;
// a preview transcribes only the open tail window and merges it with the stored windows. Short
// recordings go straight through the batch recogniser. Made by AsrManager::makeIncrementalSession.
//
// append, preview and finish run one at a time: a call that enters while another runs is turned
// away. The read-only properties answer at any time. Every window is decoded from a fresh
// decoder state; the recogniser's per-source states are never touched.
class ParakeetIncrementalSession {
 public:
  struct PronunciationSettings {
    // Scanned in every window.
    std::vector<PronunciationEmbedding> prototypes;
    float threshold = PronunciationCustomizationDefaults::acceptanceThreshold;
    PronunciationRefiner refiner;
    PronunciationSwitch enabled;
  };

  ParakeetIncrementalSession(std::shared_ptr<AsrManager> manager, AudioSource source, bool appliesVocabularyBoosting,
                             PronunciationSettings pronunciation);
  ParakeetIncrementalSession(const ParakeetIncrementalSession&) = delete;
  ParakeetIncrementalSession& operator=(const ParakeetIncrementalSession&) = delete;

  // The text of the last preview (before any rescoring); nothing before the first.
  std::optional<std::string> unboostedText() const;
  // The matches of the finalised windows, then of the latest tail window (global frames); none
  // while the switch is off.
  std::vector<PronunciationWindowMatch> pronunciationMatches() const;
  int64_t acceptedSampleCount() const;
  int64_t finalizedWindowCount() const;
  // The samples still held: from the mel context of the next window on.
  int64_t retainedSampleCount() const;

  // Adds 16 kHz mono audio and transcribes the windows it completes.
  void append(std::span<const float> samples, std::stop_token token = {});
  // The transcript of all audio so far; answered from the cache while no audio was added.
  ASRResult preview(std::stop_token token = {});
  // The final transcript; ends the session. With vocabulary boosting the complete waveform must
  // be given, and the result is rescored against it.
  ASRResult finish(std::optional<std::span<const float>> finalAudioSamples = std::nullopt,
                   std::stop_token token = {});

 private:
  enum class Lifecycle { active, finished, failed };

  // Claims the session for one operation; released by the guard's end, which marks the
  // session failed unless the work succeeded.
  class Operation;

  ASRResult makePreview(std::stop_token token);
  void processStableWindows(std::stop_token token);
  TokenWindow transcribeTailWindow(std::stop_token token);
  ParakeetChunkInference::ChunkTranscription transcribeWindow(const ParakeetChunkWork& work, std::stop_token token);

  const std::shared_ptr<AsrManager> manager_;
  const AudioSource source_;
  const bool appliesVocabularyBoosting_;
  const PronunciationSettings pronunciation_;

  // Only the operation in flight changes the fields below, under the lock, so the read-only
  // properties may read them while it waits for the recogniser.
  mutable std::mutex mutex_;
  ParakeetIncrementalState state_;
  int64_t lastPreviewSampleCount_ = -1;
  std::optional<ASRResult> lastPreviewResult_;
  Lifecycle lifecycle_ = Lifecycle::active;
  bool operationInFlight_ = false;
  PronunciationWindowMatches pronunciationWindows_;
};

}  // namespace sonmark
