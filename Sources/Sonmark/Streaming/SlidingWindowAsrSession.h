#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ASR/StreamingAsrEngine.h"
#include "Sonmark/ASR/StreamingModelVariant.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Streaming/SlidingWindowAsrManager.h"
#include "Sonmark/Streaming/SlidingWindowAsrTypes.h"

namespace sonmark {

// Live transcription of both audio sources over one Parakeet model set: at most one
// sliding-window stream and one streaming engine per source. Streams share the models, loaded
// on first use; engines load their own.
//
// The lock is never held across a model load, a stream start or an engine load. Creates that
// overlap for one source are merged: a later call waits for the first one's result, so no
// started stream or loaded engine is lost; overlapping model loads are merged likewise.
class SlidingWindowAsrSession {
 public:
  using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;

  // Makes an engine without models for a variant.
  using EngineMaker = std::function<std::shared_ptr<StreamingAsrEngine>(StreamingModelVariant)>;

  // Engines come from StreamingAsrEngineFactory with a fresh configuration unless another maker
  // is given.
  explicit SlidingWindowAsrSession(EngineMaker makeEngine = {});
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  // Downloads (when missing) and loads the v3 models unless they are loaded.
  void initialize(std::stop_token token = {});
  bool modelsLoaded() const;

  // The source's stream; created over the shared models and started when there is none (the
  // configuration of an existing stream is not changed). A stream that fails to start is not
  // kept.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, SlidingWindowAsrConfig config,
                                                        std::stop_token token = {});
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  // Forgets the stream without cancelling it.
  void removeStream(AudioSource source);
  Streams activeStreams() const;

  // The source's engine, whatever variant it was made for; created with its models loaded when
  // there is none. An engine that fails to load is not kept.
  std::shared_ptr<StreamingAsrEngine> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrEngine> getEngine(AudioSource source) const;
  // Forgets the engine without resetting it.
  void removeEngine(AudioSource source);

  // Cancels every stream, then resets every engine (ignoring their failures), and drops
  // streams, engines and models. The session can be used again afterwards.
  void cleanup();

 private:
  AsrModels sharedModels(std::stop_token token);

  const AppLogger logger_{"SlidingWindowSession"};
  const EngineMaker makeEngine_;
  mutable std::mutex mutex_;
  std::optional<AsrModels> loadedModels_;
  Streams streams_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrEngine>> engines_;
  // Work in flight that later callers wait for.
  std::optional<std::shared_future<void>> pendingModels_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<SlidingWindowAsrManager>>> pendingStreams_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<StreamingAsrEngine>>> pendingEngines_;
};

}  // namespace sonmark
