/*
 * Loads the voice detection model and runs it chunk by chunk, turning audio into one speech
 * probability per chunk. processChunk brings the audio to the fixed chunk size,
 * processUnifiedModel feeds it to the model with the previous state, and the result carries the
 * state for the next step. Chunks of one stream therefore have to run in order, each with the
 * state the one before returned. The manager keeps no stream position itself; what steps share are
 * the pooled input buffers, guarded by stepLock_.
 */
#include "Sonmark/VAD/VadManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Key under which the loaded model is looked up in the map that loadModels returns.
const std::string kModelFile(ModelNames::VAD::sileroVadFile);

std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An output by exact name first, else the first whose name contains one of the names, ignoring
// case, so re-exported models with decorated output names still work.
std::shared_ptr<MLMultiArray> featureArray(const MLFeatureProvider& output, std::initializer_list<const char*> names) {
  // Exact names are tried for the whole list before any partial match, so a decorated name cannot
  // win over an exact one further down the list.
  for (const char* name : names) {
    if (auto array = output.multiArray(name)) return array;
  }
  const auto available = output.featureNames();
  for (const char* name : names) {
    const std::string wanted = lowercased(name);
    for (const auto& feature : available) {
      if (lowercased(feature).find(wanted) == std::string::npos) continue;
      if (auto array = output.multiArray(feature)) return array;
      // Only the first feature that contains the name is tried. If it yields no array, the search
      // moves on to the next name.
      break;
    }
  }
  return nullptr;
}

// The first values of an output by logical element; fewer when the output is shorter.
std::vector<float> leadingValues(const MLMultiArray& array, std::size_t count) {
  // A short output gives a short state vector. The next step zeroes its buffers before copying the
  // state in, so the missing tail reads as zeros.
  std::vector<float> values(std::min(count, array.count()));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = array.floatAt(i);
  return values;
}

// Copies `values` from element `offset` on, as far as the array reaches.
void fill(MLMultiArray& array, int64_t offset, std::span<const float> values) {
  ANEMemoryOptimizer::optimizedCopy(values, array, offset, false);
}

}  // namespace

// Construction and loading

VadManager::VadManager(VadConfig config) : config_(config) {}

// A null model is accepted here: isAvailable() then stays false and processChunk throws
// notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

std::shared_ptr<VadManager> VadManager::load(VadConfig config, std::optional<fs::path> modelDirectory,
                                             const DownloadUtils::ProgressHandler& progressHandler) {
  // The manager starts without a model and is returned only after loadUnifiedModel has set one; if
  // that throws, the caller gets no manager at all.
  auto manager = std::make_shared<VadManager>(config);
  const auto start = Clock::now();
  manager->loadUnifiedModel(modelDirectory, progressHandler);
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
  manager->logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
  return manager;
}

fs::path VadManager::getDefaultBaseDirectory() { return Folders::applicationSupport() / "Sonmark"; }

void VadManager::loadUnifiedModel(const std::optional<fs::path>& baseDirectory,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path modelFolder = baseDirectory.value_or(getDefaultBaseDirectory()) / "Models";
  const auto required = ModelNames::getRequiredModelNames(Repo::vad, std::nullopt);
  const std::vector<std::string> names(required.begin(), required.end());
  // The catalogue's loader logs the host once and retries once after deleting
  // <modelFolder>/silero-vad-coreml, with its two messages under its own logger.
  const DownloadUtils::LoadedModels models = DownloadUtils::loadModels(
      Repo::vad, names, modelFolder, config_.computeUnits, std::nullopt, progressHandler);

  auto found = models.find(kModelFile);
  // A missing entry and a null model are treated alike, so vadModel_ is not null once this
  // function returns normally.
  if (found == models.end() || found->second == nullptr) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
}

// Inference

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  if (vadModel_ == nullptr) throw VadError::notInitialized();
  const auto start = Clock::now();
  // No state means the start of a stream: the step runs from the initial state.
  const VadState state = inputState.value_or(VadState::initial());

  // Samples past 4096 are dropped, not carried over to the next call. A chunk of 1000 samples is
  // followed by 3096 copies of its last one, and an empty chunk becomes all zeros.
  std::vector<float> normalized(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min<std::size_t>(chunk.size(), chunkSize)));
  normalized.resize(chunkSize, chunk.empty() ? 0.0f : normalized.back());

  const StepOutput output = processUnifiedModel(normalized, state, *vadModel_);
  VadResult result;
  result.probability = output.probability;
  result.isVoiceActive = output.probability >= config_.defaultThreshold;
  result.outputState.hiddenState = output.hiddenState;
  result.outputState.cellState = output.cellState;
  // The context is the tail of the padded chunk, not of the caller's samples. After a short chunk
  // the next step may see only the repeated sample as context, which is why short chunks belong at
  // the end of a stream.
  result.outputState.context.assign(normalized.end() - VadState::contextLength, normalized.end());
  result.processingTime = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

VadManager::StepOutput VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                       const MLModel& model) {
  std::lock_guard lock(stepLock_);
  try {
    constexpr auto float32 = MLMultiArrayDataType::float32;
    const auto stateWidth = static_cast<int64_t>(VadState::stateWidth);
    auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputLength}, float32);
    auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateWidth}, float32);
    auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateWidth}, float32);

    // The pooled buffers still hold the previous step's values. Zeroing them first keeps a short
    // context or state from being completed with data of another stream.
    audio->resetData(0);
    // The min is needed because span::first requires at least as many elements as it is asked for.
    // A short context sits at the front of the buffer, with zeros between it and the chunk.
    fill(*audio, 0, std::span(inputState.context).first(std::min(inputState.context.size(), VadState::contextLength)));
    fill(*audio, static_cast<int64_t>(VadState::contextLength), chunk.first(std::min<std::size_t>(chunk.size(), chunkSize)));
    hidden->resetData(0);
    fill(*hidden, 0, inputState.hiddenState);
    cell->resetData(0);
    fill(*cell, 0, inputState.cellState);
    ANEOptimizer::prefetchToNeuralEngine(*audio);

    const ZeroCopyDiarizerFeatureProvider input(std::map<std::string, MLFeatureValue>{
        {"audio_input", MLFeatureValue(audio)}, {"hidden_state", MLFeatureValue(hidden)},
        {"cell_state", MLFeatureValue(cell)}});
    // A step is a few small convolutions and one LSTM cell: thread start-up and barriers would
    // cost more than they save, and the caller keeps the other cores.
    const ScopedIntraOpThreads budget(1);
    const auto output = model.prediction(input);

    auto probability = featureArray(*output, {"vad_output"});
    if (probability == nullptr || probability->count() == 0) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    auto newHidden = featureArray(*output, {"new_hidden_state"});
    if (newHidden == nullptr) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    auto newCell = featureArray(*output, {"new_cell_state"});
    if (newCell == nullptr) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }
    // The state is copied into vectors while the lock is still held, so the returned values do not
    // depend on the model's output arrays.
    return StepOutput{probability->floatAt(0), leadingValues(*newHidden, VadState::stateWidth),
                      leadingValues(*newCell, VadState::stateWidth)};
  } catch (const std::exception& error) {
    // A std::exception from any stage of the step, from getting the buffers to reading the
    // outputs, leaves as modelProcessingFailed with its text kept.
    logger_.error(std::string("Model processing failed: ") + error.what());
    throw VadError::modelProcessingFailed(error.what());
  }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  // Rounds up to count a partial last chunk: 10000 samples give (10000 + 4095) / 4096 = 3 chunks,
  // of 4096, 4096 and 1808 samples. Empty input gives no results.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  VadState state = VadState::initial();
  for (std::size_t at = 0; at < samples.size(); at += chunkSize) {
    results.push_back(processChunk(samples.subspan(at, std::min<std::size_t>(chunkSize, samples.size() - at)), state));
    // Handing the state on makes the result depend on all earlier chunks, so this loop cannot be
    // split across threads.
    state = results.back().outputState;
  }
  return results;
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
  // The whole file is converted before the first step, so result i covers samples of the converted
  // audio, not of the file.
  return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const AudioPCMBuffer& buffer) {
  return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

}  // namespace sonmark
