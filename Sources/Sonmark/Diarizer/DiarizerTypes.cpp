/*
 * Fills in the derived parts of the diarizer's value types: stage totals, percentages, the longest
 * stage, a JSON form of the timings and the text of each error. Two constant tables of member
 * pointers drive the timing methods. One lists the six stages with display labels for the
 * percentages and the longest stage; the other adds the two totals under their JSON keys. Writing
 * and reading JSON walk the same table, so the keys cannot drift apart.
 */
#include "Sonmark/Diarizer/DiarizerTypes.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace sonmark {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

// Inference covers segmentation, embedding extraction and clustering only. Stages of 2, 1, 3, 4, 1
// and 1 seconds give 8 for inference and 12 for processing. The totals are plain fields, so
// changing a stage afterwards leaves them as they were.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {

using Stage = std::pair<const char*, double PipelineTimings::*>;

// The order decides ties in bottleneckStage. The size must match the rows: a larger size would
// compile and leave null member pointers at the end.
constexpr std::array<Stage, 6> stages = {{
    {"Model Compilation", &PipelineTimings::modelCompilationSeconds},
    {"Audio Loading", &PipelineTimings::audioLoadingSeconds},
    {"Segmentation", &PipelineTimings::segmentationSeconds},
    {"Embedding Extraction", &PipelineTimings::embeddingExtractionSeconds},
    {"Speaker Clustering", &PipelineTimings::speakerClusteringSeconds},
    {"Post Processing", &PipelineTimings::postProcessingSeconds},
}};

using Field = std::pair<const char*, double PipelineTimings::*>;

// Renaming a key here makes fromJson reject JSON written under the old one.
constexpr std::array<Field, 8> fields = {{
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
}};

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> percentages;
  // The negated comparison also catches a NaN total, which a test for <= 0 would let through to
  // the division.
  if (!(totalProcessingSeconds > 0)) return percentages;
  // A stage of 3 s in a total of 12 s gives 25. The divisor is the stored total, so shares need
  // not add up to 100 when the fields were set separately.
  for (const auto& [label, member] : stages) percentages[label] = this->*member / totalProcessingSeconds * 100;
  return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
  const Stage* longest = &stages[0];
  for (const auto& stage : stages) {
    // Strictly greater keeps the earlier stage on a tie; six zeros give "Model Compilation".
    if (this->*stage.second > this->*longest->second) longest = &stage;
  }
  return longest->first;
}

nlohmann::ordered_json PipelineTimings::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the keys come out in table order.
  for (const auto& [key, member] : fields) json[key] = this->*member;
  return json;
}

PipelineTimings PipelineTimings::fromJson(const nlohmann::json& json) {
  PipelineTimings timings;
  // Only the table's keys are looked up; extra keys in the object are ignored.
  for (const auto& [key, member] : fields) {
    // get<double> accepts numbers only: a boolean or text throws type_error.
    timings.*member = json.at(key).get<double>();
  }
  return timings;
}

// The base class is initialised before the members, so the lambda reads the message before
// message_ moves it away.
DiarizerError::DiarizerError(Case errorCase, std::string message)
    : Error([&] {
        switch (errorCase) {
          case Case::processingFailed: return "Processing failed: " + message;
          // The explicit std::string gives all returns one type, which the lambda's deduced return
          // type requires.
          case Case::notInitialized: return std::string("Diarization system not initialized. Call initialize() first.");
          case Case::modelDownloadFailed: return std::string("Failed to download required models.");
          case Case::modelCompilationFailed: return std::string("Failed to compile CoreML models.");
          case Case::embeddingExtractionFailed: return std::string("Failed to extract speaker embedding from audio.");
          case Case::invalidAudioData: return std::string("Invalid audio data provided.");
          case Case::memoryAllocationFailed: return std::string("Failed to allocate ANE-aligned memory.");
          case Case::invalidArrayBounds: return std::string("Array bounds exceeded for zero-copy view.");
        }
        // Reached only by a value outside the enumerators; it keeps every path returning a string.
        return std::string("Diarization error");
      }()),
      case_(errorCase),
      message_(std::move(message)) {}

DiarizerError DiarizerError::processingFailed(std::string message) {
  return DiarizerError(Case::processingFailed, std::move(message));
}

}  // namespace sonmark
