#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrModels.h"
#include "Sonmark/ASR/Granite/GraniteChunking.h"
#include "Sonmark/ASR/Granite/GraniteFeatureExtractor.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// Which window and overlap a transcription uses.
class GraniteAsrMode {
 public:
  enum Value {
    // The manifest's default window and overlap.
    balanced,
    // The default pair up to 300 s of audio, the speed pair beyond.
    speed,
    // The speed pair whatever the length.
    longSpeed,
  };

  constexpr GraniteAsrMode(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // "balanced", "speed" or "long-speed"; anything else gives no mode.
  static std::optional<GraniteAsrMode> fromRawValue(std::string_view rawValue);
  const char* rawValue() const;

 private:
  Value value_;
};

struct GraniteTranscriptionResult {
  // Trimmed and lower-cased.
  std::string text;
  double durationSeconds = 0;
  // Wall-clock seconds of the window loop, the fusion and the decoding.
  double elapsedSeconds = 0;
  double realTimeFactor = 0;
  int64_t windowSeconds = 0;
  double overlapSeconds = 0;
  int64_t chunkCount = 0;
  // One per pair of neighbouring windows, counted before fusion.
  std::vector<GraniteOverlapDiagnostic> overlaps;
};

// The non-autoregressive Granite recogniser: overlapping windows of the mode's length, one model
// call per window giving one BPE id per pooled frame, the windows' tokens fused in each overlap,
// and lower-case text.
//
// A transcription holds the manager's lock for its whole run: the extractor's arrays and the
// per-package output backings are shared state that every window's model call reads or writes,
// so two transcriptions cannot overlap. Loading a bundle happens outside the lock; installing
// takes it only for the swap.
class GraniteAsrManager {
 public:
  GraniteAsrManager();
  virtual ~GraniteAsrManager();
  GraniteAsrManager(const GraniteAsrManager&) = delete;
  GraniteAsrManager& operator=(const GraniteAsrManager&) = delete;

  // Downloads the bundle into its default folder when it is not complete, loads and installs it.
  void loadModels(MLComputeUnits computeUnits, bool loadSpeedModel = false,
                  const DownloadUtils::ProgressHandler& progressHandler = {});
  void loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits, bool loadSpeedModel = false);
  // Builds the bundle's feature extractor, then installs both; a failure changes nothing.
  void initialize(GraniteAsrModels models);

  virtual GraniteTranscriptionResult transcribeDetailed(std::span<const float> audioSamples,
                                                        GraniteAsrMode mode = GraniteAsrMode::balanced);
  virtual std::string transcribe(std::span<const float> audioSamples, GraniteAsrMode mode = GraniteAsrMode::balanced);
  // Any file the audio converter reads, converted to mono at the manifest's rate.
  GraniteTranscriptionResult transcribeDetailed(const std::filesystem::path& audioFile,
                                                GraniteAsrMode mode = GraniteAsrMode::balanced);
  std::string transcribe(const std::filesystem::path& audioFile, GraniteAsrMode mode = GraniteAsrMode::balanced);

  // The token spans of one window's model output: runs of equal non-blank ids among the first
  // `validLength` (at most `ids.size()`), timed by the pooled frame length.
  static std::vector<GraniteTokenSpan> tokenSpans(std::span<const int32_t> ids, int64_t validLength,
                                                  const GraniteChunkWindow& window, const GraniteAsrManifest& manifest);
  // The window and overlap of a mode for audio of the given length.
  static std::pair<int64_t, double> windowAndOverlap(GraniteAsrMode mode, int64_t sampleCount,
                                                     const GraniteAsrManifest& manifest);

 private:
  struct PredictionBacking {
    std::string tokenOutputName;
    std::string lengthOutputName;
    MLPredictionOptions options;
  };
  struct Selection {
    std::shared_ptr<MLModel> model;
    GraniteWindowMeta meta;
  };

  GraniteTranscriptionResult transcribeLocked(std::span<const float> audioSamples, GraniteAsrMode mode);
  Selection selectedModel(int64_t windowSeconds);
  // The ids (valid while the backing is not used again) and the valid length.
  std::pair<std::span<const int32_t>, int64_t> runGreedyModel(const MLModel& model, const GraniteWindowMeta& meta,
                                                              const GraniteFeatureWindow& window);
  PredictionBacking& predictionBacking(const GraniteWindowMeta& meta);

  std::mutex mutex_;
  std::optional<GraniteAsrModels> models_;
  std::unique_ptr<GraniteFeatureExtractor> featureExtractor_;
  std::shared_ptr<MLModel> loadedSpeedModel_;
  MLComputeUnits computeUnits_ = MLComputeUnits::cpuAndGPU;
  std::map<std::string, PredictionBacking> predictionBackings_;
};

}  // namespace sonmark
