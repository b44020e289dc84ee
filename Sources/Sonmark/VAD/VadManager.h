#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/VAD/VadTypes.h"

namespace sonmark {

// Finds speech in 16 kHz mono audio with a recurrent model that judges chunks of 4096 samples:
// per-chunk probabilities, speech segments of a recording, and live start and end events. The
// model state travels in values the caller keeps, so one manager serves any number of streams
// and may be shared between threads.
class VadManager {
 public:
  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t chunkSize = 4096;
  // Context samples followed by one chunk.
  static constexpr int64_t modelInputLength = 4160;

  // A manager without a model: isAvailable() is false and inference fails with notInitialized.
  explicit VadManager(VadConfig config = VadConfig::defaultConfig());
  // A manager over a loaded model.
  VadManager(VadConfig config, std::shared_ptr<MLModel> vadModel);
  // Loads the model from `modelDirectory` / "Models" (default: getDefaultBaseDirectory()),
  // downloading it when missing, with one retry after deleting the cached repository. Throws
  // the loader's error, or modelLoadingFailed when the model is not among the loaded ones.
  static std::shared_ptr<VadManager> load(VadConfig config = VadConfig::defaultConfig(),
                                          std::optional<std::filesystem::path> modelDirectory = std::nullopt,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  // Application Support / "Sonmark".
  static std::filesystem::path getDefaultBaseDirectory();

  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  // Inference

  // One model step. The chunk is cut or extended (with its last sample) to 4096 samples.
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
  // One result per 4096-sample chunk from the initial state; the last chunk may be shorter.
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);
  std::vector<VadResult> process(std::span<const float> samples) { return processAudioSamples(samples); }
  // Any file the audio converter reads, converted to 16 kHz mono first.
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const AudioPCMBuffer& buffer);

  // Segmentation

  std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
  // Segments from results made earlier, result i judging chunk i of a recording of totalSamples.
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& vadResults, int64_t totalSamples,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
  // The samples of each segment.
  std::vector<std::vector<float>> segmentSpeechAudio(
      std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

  // The detector over per-chunk probabilities with onset `threshold`: half-open sample ranges.
  static std::vector<std::pair<int64_t, int64_t>> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                                           int64_t audioLengthSamples, float threshold,
                                                                           const VadSegmentationConfig& config);

  // Streaming

  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  // One live chunk: its probability, the state for the next chunk and at most one event. Uses
  // the offset threshold, padding and minimum silence of `config`. With returnSeconds, event
  // times are seconds rounded to `timeResolution` decimals.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                        bool returnSeconds = false, int timeResolution = 1);

 private:
  void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                        const DownloadUtils::ProgressHandler& progressHandler);
  struct StepOutput {
    float probability = 0;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };
  StepOutput processUnifiedModel(std::span<const float> chunk, const VadState& inputState, const MLModel& model);

  AppLogger logger_{"VadManager"};
  const VadConfig config_;
  const AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<MLModel> vadModel_;
  // The pooled model inputs are shared by every step, so a step runs under this lock from
  // filling them to reading the outputs: the prediction reads them, and a second step would
  // overwrite them under it.
  std::mutex stepLock_;
};

}  // namespace sonmark
