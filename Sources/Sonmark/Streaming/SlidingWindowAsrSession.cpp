/*
 * Keeps at most one stream and one engine per audio source, and one model set that the streams
 * share. Both create methods go through mergedCreate, which turns overlapping requests for a
 * source into one piece of work with a shared result; initialize does the same by hand for the
 * models. A stream's creation pulls in the models through sharedModels, while an engine loads its
 * own. One mutex guards the maps, the models and the pending futures, and it is released before
 * slow work starts, so results are stored in a second locked step. cleanup empties everything, and
 * later calls build anew.
 */
#include "Sonmark/Streaming/SlidingWindowAsrSession.h"

#include <string>
#include <utility>

#include "Sonmark/Streaming/StreamingAsrEngineFactory.h"

namespace sonmark {
namespace {

// Runs `make` for the first caller of a key and lets overlapping callers wait for its result.
// `existing` answers under the lock before anything is started; `store` keeps a success under
// the lock. The lock is not held while `make` runs.
template <class T, class Existing, class Make, class Store>
T mergedCreate(std::mutex& mutex, std::map<AudioSource, std::shared_future<T>>& pending, AudioSource source,
               Existing&& existing, Make&& make, Store&& store) {
  // The promise belongs to this call and is used only if the call becomes the first one; a
  // waiter's promise is dropped unused.
  std::promise<T> promise;
  std::shared_future<T> waitFor;
  {
    std::lock_guard lock(mutex);
    // A finished result is looked up before pending work, under the same lock that later stores
    // and erases. A caller therefore finds one or the other, and cannot slip between them and
    // start the work twice.
    if (auto found = existing()) return *found;
    if (const auto it = pending.find(source); it != pending.end()) {
      waitFor = it->second;
    } else {
      pending.emplace(source, promise.get_future().share());
    }
  }
  // Waiters block here without the lock. They get the first caller's result or have its exception
  // rethrown; they do not retry.
  if (waitFor.valid()) return waitFor.get();
  try {
    T made = make();
    {
      std::lock_guard lock(mutex);
      // Storing and erasing share one locked block. Erasing first in a block of its own would let
      // a new caller see neither entry and call `make` again.
      store(made);
      pending.erase(source);
    }
    promise.set_value(made);
    return made;
  } catch (...) {
    {
      std::lock_guard lock(mutex);
      pending.erase(source);
    }
    // The pending entry is already gone, so a call made after the failure starts afresh, while
    // current waiters still hold their copy of the future and receive the exception.
    promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace

// An empty maker is replaced here, so makeEngine_ can be called without a check. It is const and
// therefore read without the lock.
SlidingWindowAsrSession::SlidingWindowAsrSession(EngineMaker makeEngine)
    : makeEngine_(makeEngine ? std::move(makeEngine) : [](StreamingModelVariant variant) {
        // Always a fresh configuration, as the factory makes when given none.
        return StreamingAsrEngineFactory::create(variant);
      }) {
  logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::initialize(std::stop_token token) {
  std::promise<void> promise;
  std::shared_future<void> waitFor;
  {
    std::lock_guard lock(mutex_);
    // Loaded models win over a pending load, and a pending load over starting one. This is the
    // order mergedCreate uses, with a single optional future instead of a map.
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
    if (pendingModels_) {
      waitFor = *pendingModels_;
    } else {
      pendingModels_ = promise.get_future().share();
    }
  }
  if (waitFor.valid()) return waitFor.get();

  logger_.info("Loading ASR models for session...");
  try {
    // The token passed on is that of the caller who started the load; those who joined it share
    // its outcome.
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, {}, token);
    auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, {}, token);
    {
      std::lock_guard lock(mutex_);
      // The models are published and the pending mark removed in one step, before the promise is
      // fulfilled, so a woken waiter can find the models in loadedModels_.
      loadedModels_ = std::move(models);
      pendingModels_.reset();
    }
    promise.set_value();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      pendingModels_.reset();
    }
    promise.set_exception(std::current_exception());
    throw;
  }
  logger_.info("ASR models loaded successfully");
}

bool SlidingWindowAsrSession::modelsLoaded() const {
  std::lock_guard lock(mutex_);
  return loadedModels_.has_value();
}

// Returns a copy of the AsrModels value, so the caller can go on using it after cleanup has
// emptied loadedModels_. The lock must not be held on entry, because it is taken here and again in
// initialize.
AsrModels SlidingWindowAsrSession::sharedModels(std::stop_token token) {
  {
    std::lock_guard lock(mutex_);
    if (loadedModels_) return *loadedModels_;
  }
  initialize(token);
  std::lock_guard lock(mutex_);
  // A cleanup may have dropped them meanwhile.
  if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
  return *loadedModels_;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               SlidingWindowAsrConfig config,
                                                                               std::stop_token token) {
  const std::string name = audioSourceName(source);
  using Stream = std::shared_ptr<SlidingWindowAsrManager>;
  return mergedCreate<Stream>(
      mutex_, pendingStreams_, source,
      [&]() -> std::optional<Stream> {
        const auto it = streams_.find(source);
        if (it == streams_.end()) return std::nullopt;
        logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
        return it->second;
      },
      [&] {
        // Loading inside the merged step means that a load failure also reaches the callers
        // waiting for this stream, and nothing is stored.
        const auto models = sharedModels(token);
        logger_.info("Creating new stream for source: " + name);
        auto stream = SlidingWindowAsrManager::make(config);
        // The stream is started before it is stored, so getStream and activeStreams do not show
        // one that is still starting.
        stream->start(models, source);
        return stream;
      },
      [&](const Stream& stream) { streams_[source] = stream; });
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(source);
  return it == streams_.end() ? nullptr : it->second;
}

// Touches finished streams only. A creation in flight keeps its pending entry and stores its
// stream when it is done.
void SlidingWindowAsrSession::removeStream(AudioSource source) {
  {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source) == 0) return;
  }
  logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
}

// Hands out a snapshot: later additions and removals do not show in it, but the stream objects
// themselves are shared.
SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamingAsrEngine> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                          AudioSource source) {
  const std::string name = audioSourceName(source);
  using Engine = std::shared_ptr<StreamingAsrEngine>;
  return mergedCreate<Engine>(
      mutex_, pendingEngines_, source,
      [&]() -> std::optional<Engine> {
        const auto it = engines_.find(source);
        if (it == engines_.end()) return std::nullopt;
        logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
        return it->second;
      },
      [&] {
        logger_.info("Creating " + variant.displayName() + " engine for source: " + name);
        auto engine = makeEngine_(variant);
        // A null engine has to become an error here. If stored, it would count as an existing
        // engine, and later calls would return null without trying again.
        if (!engine) throw ASRError::processingFailed("No streaming engine for " + variant.rawValue());
        engine->loadModels();
        return engine;
      },
      [&](const Engine& engine) { engines_[source] = engine; });
}

std::shared_ptr<StreamingAsrEngine> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(mutex_);
  const auto it = engines_.find(source);
  return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) == 0) return;
  }
  logger_.info(std::string("Removed engine for source: ") + audioSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  Streams streams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrEngine>> engines;
  {
    // Taken out at once: whatever is created meanwhile is not cleaned up unseen.
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
    engines.swap(engines_);
  }
  for (const auto& [source, stream] : streams) {
    // The swapped-out maps are local, so streams and engines are called without the lock and the
    // session stays usable meanwhile.
    stream->cancel();
    logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
  }
  for (const auto& [source, engine] : engines) {
    try {
      engine->reset();
    } catch (...) {
      // A failed reset does not stop the cleanup.
    }
    logger_.info(std::string("Reset engine for source: ") + audioSourceName(source));
  }
  {
    std::lock_guard lock(mutex_);
    // Models go last and separately. A load still in flight is not awaited, and stores its models
    // when it finishes.
    loadedModels_.reset();
  }
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonmark
