/*
 * Transcribes long audio as a row of chunks: each is preprocessed, encoded and decoded into a
 * token window, and the ordered windows go to ParakeetChunkInference for the final result. process
 * picks one of two modes from the encoder stage, an environment variable and the memory figures.
 * The serial mode finishes a chunk before it starts the next; the pipelined mode decodes one chunk
 * while tasks encode the second and preprocess the third. Both decode in chunk order with one
 * decoder state that is reset per chunk. Prepared outputs belong to the manager, so a failure
 * hands them back before the error travels on.
 */
#include "Sonmark/ASR/Parakeet/ChunkProcessor.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "Sonmark/ASR/AsrChunkTokenMerger.h"
#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderState.h"
#include "Sonmark/Foundation/SystemInfo.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"

namespace sonmark {
namespace {

// Total memory of 24 GiB and available memory of 8 GiB are the least that selects the pipelined
// mode by default. The ull suffix matters, since 24 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kPipelinePhysicalMemory = 24ull << 30;
constexpr std::uint64_t kPipelineFreeMemory = 8ull << 30;

using PreprocessorTask = Task<PreparedParakeetPreprocessorHandle>;
using EncoderTask = Task<PreparedParakeetEncoderHandle>;

TdtDecoderState makeDecoderState(const AsrManager& manager) {
  return TdtDecoderState::make(manager.getDecoderLayers(), manager.logger());
}

// Zeroes the two state arrays in place, so one allocation serves all chunks of a run, and clears
// what the previous chunk left for the next decoding step.
void resetDecoderState(TdtDecoderState& state) {
  if (state.hiddenState) state.hiddenState->resetData(0);
  if (state.cellState) state.cellState->resetData(0);
  state.lastToken.reset();
  state.predictorOutput.reset();
  state.timeJump.reset();
}

// False while no models are loaded and for a fused set, which has neither kind of encoder;
// chooseMode then settles on serial.
bool hasEncoderStage(const AsrManager& manager) {
  const auto models = manager.asrModels();
  return models && (models->encoder || models->splitEncoder);
}

}  // namespace

// The source must not be null, as readSamples uses it directly. The memory figures come through a
// stored function, so they can be supplied from elsewhere than the system.
ChunkProcessor::ChunkProcessor(std::shared_ptr<const StreamingAudioSampleSource> sampleSource,
                               int64_t totalSamples, AppLogger logger, ParakeetChunkLayout layout)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      logger_(std::move(logger)),
      layout_(layout),
      memorySource_(&ChunkProcessor::systemMemory) {}

int64_t ChunkProcessor::chunkSpan() const { return layout_.contentSamples(); }

int64_t ChunkProcessor::strideSamples() const { return layout_.strideSamples(); }

ChunkProcessor::MemoryFigures ChunkProcessor::systemMemory() {
  MemoryFigures figures;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1; the figure then keeps its default. For example, 4,194,304 pages
  // of 4,096 bytes make 16 GiB, which is below the pipeline limit.
  if (pages > 0 && pageSize > 0) {
    figures.physicalMemory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  figures.availableMemory = SystemInfo::availableMemoryBytes();
  return figures;
}

// The order of the tests is the rule: a missing encoder stage beats the environment, and the
// environment beats the memory figures. Any other environment text is ignored and memory decides.
// With 32 GiB in total, 10 GiB available gives pipelined and 6 GiB gives serial; an unknown
// available figure also gives serial.
ChunkProcessor::Mode ChunkProcessor::chooseMode(bool encoderStage,
                                                const std::optional<std::string>& environmentValue,
                                                const MemoryFigures& memory) {
  if (!encoderStage) return Mode::serial;
  if (environmentValue) {
    std::string value = *environmentValue;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "pipeline") return Mode::pipelined;
    if (value == "serial") return Mode::serial;
  }
  const bool roomy = memory.availableMemory && memory.physicalMemory >= kPipelinePhysicalMemory &&
                     *memory.availableMemory >= kPipelineFreeMemory;
  return roomy ? Mode::pipelined : Mode::serial;
}

ChunkProcessor::Mode ChunkProcessor::chooseMode(const AsrManager& manager) const {
  std::optional<std::string> environment;
  if (const char* value = std::getenv("SONMARK_FRONTEND_PIPELINE_MODE")) environment = value;
  const MemoryFigures memory = memorySource_ ? memorySource_() : MemoryFigures{};
  return chooseMode(hasEncoderStage(manager), environment, memory);
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::stop_token token) const {
  const Mode mode = chooseMode(manager);
  const auto windows = mode == Mode::pipelined ? processChunksPipelined(manager, progressHandler, token)
                                               : processChunksSerial(manager, progressHandler, token);

  // Measured from the caller's start time, so work done before this call is included, while
  // building the result below is not.
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  return ParakeetChunkInference::makeResult(manager, layout_, windows, totalSamples_, processingTime);
}

std::vector<float> ChunkProcessor::readSamples(int64_t offset, int64_t count) const {
  // The buffer starts as silence, so any sample the source leaves unwritten stays zero.
  std::vector<float> samples(static_cast<std::size_t>(std::max<int64_t>(count, 0)), 0.0f);
  sampleSource_->copySamples(samples.data(), offset, count);
  return samples;
}

// Passes a reader instead of samples, so the range to read is settled by the layout code. An empty
// result means there is no chunk at this start; both modes then end with the windows they have.
std::optional<ParakeetChunkWork> ChunkProcessor::makeChunkWork(int64_t chunkStart, int64_t chunkIndex) const {
  return ParakeetChunkInference::makeChunkWork(layout_, totalSamples_, chunkStart, chunkIndex,
                                               [this](int64_t offset, int64_t count) { return readSamples(offset, count); });
}

// The state is working memory owned by the running mode. Because it is reset here, no token or
// time offset carries over between chunks, and the mode must not decode two chunks at once with
// it.
TokenWindow ChunkProcessor::decode(AsrManager& manager, const ParakeetChunkWork& work,
                                   const PreparedParakeetEncoderHandle& encoder, TdtDecoderState& state,
                                   std::stop_token token) {
  // Every chunk starts from a fresh utterance.
  resetDecoderState(state);
  return ParakeetChunkInference::makeTokenWindow(ParakeetChunkInference::decode(manager, work, encoder, state, token));
}

void ChunkProcessor::reportProgress(const ParakeetChunkWork& work, const ProgressHandler& progressHandler) const {
  if (!progressHandler) return;
  // The end of a chunk can lie past the audio: with 100,000 samples and an end at 112,000 the
  // fraction 1.12 is cut to 1. Both modes return before reporting their last chunk.
  const double fraction = static_cast<double>(work.chunkEnd) / static_cast<double>(totalSamples_);
  progressHandler(std::min(std::max(fraction, 0.0), 1.0));
}

std::vector<TokenWindow> ChunkProcessor::processChunksSerial(AsrManager& manager,
                                                             const ProgressHandler& progressHandler,
                                                             std::stop_token token) const {
  auto chunk = makeChunkWork(0, 0);
  if (!chunk) return {};
  TdtDecoderState state = makeDecoderState(manager);
  std::vector<TokenWindow> results;
  int64_t chunkIndex = 0;
  // These two hold whichever output is prepared but not yet used up. The catch block discards what
  // is still set, so each must be cleared as soon as its consumer is done.
  std::optional<PreparedParakeetPreprocessorHandle> preprocessed;
  std::optional<PreparedParakeetEncoderHandle> encoded;
  try {
    for (;;) {
      preprocessed.reset();
      encoded.reset();
      checkCancellation(token);
      preprocessed = ParakeetChunkInference::preprocess(manager, *chunk, false, token);
      encoded = manager.prepareParakeetEncoderOutput(*preprocessed, false, token);
      // The encoder has used this output, so it is cleared before decoding; otherwise a decode
      // error would discard it as if it were still pending.
      preprocessed.reset();
      results.push_back(decode(manager, *chunk, *encoded, state, token));
      encoded.reset();
      if (chunk->isLastChunk) return results;
      reportProgress(*chunk, progressHandler);
      // Starts advance by the stride and not by the chunk length: with a stride of 200,000 they
      // are 0, 200,000, 400,000.
      auto next = makeChunkWork(chunk->chunkStart + strideSamples(), chunkIndex + 1);
      if (!next) return results;
      chunk = std::move(next);
      ++chunkIndex;
    }
  } catch (...) {
    if (preprocessed) manager.discardParakeetPreprocessorOutput(*preprocessed);
    if (encoded) manager.discardParakeetEncoderOutput(*encoded);
    throw;
  }
}

// Round 0 preprocesses and encodes chunk 0 on the calling thread while a task preprocesses chunk
// 1. It then starts preprocessing chunk 2 and encoding chunk 1, and decodes chunk 0 meanwhile.
// Round 1 takes the encoded chunk 1, starts preprocessing chunk 3 and encoding chunk 2, and
// decodes chunk 1. Only the calling thread decodes, so the windows stay in order.
std::vector<TokenWindow> ChunkProcessor::processChunksPipelined(AsrManager& manager,
                                                                const ProgressHandler& progressHandler,
                                                                std::stop_token token) const {
  using ChunkPtr = std::shared_ptr<const ParakeetChunkWork>;
  // Chunks are shared because a task and the loop both use them, and the loop may move on while
  // the task still reads.
  const auto makeChunk = [this](int64_t start, int64_t index) -> ChunkPtr {
    auto work = makeChunkWork(start, index);
    return work ? std::make_shared<const ParakeetChunkWork>(std::move(*work)) : nullptr;
  };
  // Tasks get their own cancellation: cancelling the caller stops the mode at its next
  // check, and the cleanup below cancels the tasks explicitly.
  // Three stages run side by side; without budgets their thread teams would fight over every
  // core and run slower than serial. The decoder's small sequential steps and the light
  // preprocessor get one thread each, the encoder the rest.
  const int encoderThreads = std::max(1, availableCores() - 2);
  // Covers decoding on the calling thread until the function returns; the tasks set budgets of
  // their own. On 8 cores the encoder gets 6 threads, and on 3 or fewer it gets 1.
  const ScopedIntraOpThreads decoderBudget(1);
  const auto makePreprocessorTask = [&manager](ChunkPtr work) {
    return PreprocessorTask::run([&manager, work](std::stop_token taskToken) {
      const ScopedIntraOpThreads budget(1);
      return ParakeetChunkInference::preprocess(manager, *work, true, taskToken);
    });
  };
  const auto makeEncoderTask = [&manager, encoderThreads](PreparedParakeetPreprocessorHandle handle) {
    return EncoderTask::run([&manager, handle, encoderThreads](std::stop_token taskToken) {
      const ScopedIntraOpThreads budget(encoderThreads);
      // Let the mode that started this task go on to its decode first.
      std::this_thread::yield();
      return manager.prepareParakeetEncoderOutput(handle, true, taskToken);
    });
  };

  ChunkPtr current = makeChunk(0, 0);
  if (!current) return {};
  TdtDecoderState state = makeDecoderState(manager);
  std::vector<TokenWindow> windows;
  int64_t chunkIndex = 0;

  // The variables form a sliding window over the chunks chunkIndex, chunkIndex + 1 and chunkIndex
  // + 2: the current chunk with its encoder task, the lookahead with its preprocessor task and
  // then its encoder task, and the next lookahead with its preprocessor task.
  std::optional<EncoderTask> currentEncoderTask;
  ChunkPtr lookahead;
  std::optional<PreprocessorTask> lookaheadPreprocessorTask;
  std::optional<EncoderTask> nextEncoderTask;
  ChunkPtr nextLookahead;
  std::optional<PreprocessorTask> nextLookaheadPreprocessorTask;
  std::optional<PreparedParakeetPreprocessorHandle> currentPreprocessor;
  std::optional<PreparedParakeetPreprocessorHandle> lookaheadPreprocessor;
  std::optional<PreparedParakeetEncoderHandle> encoderHandle;

  try {
    for (;;) {
      if (currentEncoderTask) {
        encoderHandle = currentEncoderTask->value();
      } else {
        // Start-up: only the first chunk comes without an encoder task.
        currentPreprocessor.reset();
        lookaheadPreprocessor.reset();
        encoderHandle.reset();
        checkCancellation(token);
        currentPreprocessor = ParakeetChunkInference::preprocess(manager, *current, true, token);
        if (!current->isLastChunk) {
          // Started before the first encode, so chunk 1 is preprocessed while chunk 0 is being
          // encoded.
          lookahead = makeChunk(current->chunkStart + strideSamples(), chunkIndex + 1);
          if (lookahead) lookaheadPreprocessorTask = makePreprocessorTask(lookahead);
        }
        if (!currentPreprocessor) throw ASRError::processingFailed("Initial preprocessor output was not prepared");
        {
          // Nothing else runs yet, so the first encode may use the encoder's share of the cores.
          const ScopedIntraOpThreads budget(encoderThreads);
          encoderHandle = manager.prepareParakeetEncoderOutput(*currentPreprocessor, true, token);
        }
        currentPreprocessor.reset();
      }

      // The turn of the current chunk.
      if (lookahead) {
        if (!lookaheadPreprocessorTask) throw ASRError::processingFailed("Lookahead preprocessor task is unavailable");
        lookaheadPreprocessor = lookaheadPreprocessorTask->value();
        if (!lookahead->isLastChunk) {
          // Relative to the current chunk this one is two ahead, hence the index + 2, while its
          // start is only one stride beyond the lookahead.
          nextLookahead = makeChunk(lookahead->chunkStart + strideSamples(), chunkIndex + 2);
          if (nextLookahead) nextLookaheadPreprocessorTask = makePreprocessorTask(nextLookahead);
        }
        if (!lookaheadPreprocessor) {
          throw ASRError::processingFailed("Lookahead preprocessor output was not prepared");
        }
        // Must start before the decode below, since that overlap is what the pipelined mode gains
        // over the serial one.
        nextEncoderTask = makeEncoderTask(*lookaheadPreprocessor);
        lookaheadPreprocessor.reset();
      }
      if (!encoderHandle) throw ASRError::processingFailed("Encoder output was not prepared");
      windows.push_back(decode(manager, *current, *encoderHandle, state, token));
      encoderHandle.reset();
      // No task is pending at either return: a last chunk never gets a lookahead, and without a
      // lookahead no further task was started. That matters because the tasks refer to the
      // caller's manager.
      if (current->isLastChunk) return windows;
      reportProgress(*current, progressHandler);
      if (!lookahead) return windows;

      ++chunkIndex;
      // Slides the window by one: after round 0, chunk 1 is current with its encoder task, and
      // chunk 2 is the lookahead with its preprocessor task.
      current = std::move(lookahead);
      currentEncoderTask = std::move(nextEncoderTask);
      lookahead = std::move(nextLookahead);
      lookaheadPreprocessorTask = std::move(nextLookaheadPreprocessorTask);
      // Moving from an optional leaves it engaged with a moved-from task. Without the resets, a
      // later round that starts no new task would shift that empty shell forward as if it were
      // real.
      nextEncoderTask.reset();
      nextLookahead.reset();
      nextLookaheadPreprocessorTask.reset();
      currentPreprocessor.reset();
      lookaheadPreprocessor.reset();
      encoderHandle.reset();
      // The tasks do not see the caller's token, so cancellation is noticed here, and the throw
      // leads to the cleanup that cancels them.
      checkCancellation(token);
    }
  } catch (...) {
    if (currentPreprocessor) manager.discardParakeetPreprocessorOutput(*currentPreprocessor);
    if (lookaheadPreprocessor) manager.discardParakeetPreprocessorOutput(*lookaheadPreprocessor);
    if (encoderHandle) manager.discardParakeetEncoderOutput(*encoderHandle);
    // The value is requested even after cancelling, because the task may have finished anyway and
    // its output must go back to the manager. Waiting for it also keeps the task from using the
    // manager after this function has ended. Errors are swallowed here so that the first failure
    // remains the one reported.
    const auto drainPreprocessor = [&manager](std::optional<PreprocessorTask>& task) {
      if (!task) return;
      task->cancel();
      try {
        manager.discardParakeetPreprocessorOutput(task->value());
      } catch (...) {
      }
    };
    const auto drainEncoder = [&manager](std::optional<EncoderTask>& task) {
      if (!task) return;
      task->cancel();
      try {
        manager.discardParakeetEncoderOutput(task->value());
      } catch (...) {
      }
    };
    drainPreprocessor(lookaheadPreprocessorTask);
    drainPreprocessor(nextLookaheadPreprocessorTask);
    drainEncoder(currentEncoderTask);
    drainEncoder(nextEncoderTask);
    // Rethrows the original error only after the tasks have been drained.
    throw;
  }
}

}  // namespace sonmark
