/*
 * Declares the sample value and the static loader that fills it: loadSamples is the one public way
 * in, and the private steps behind it share no state, so calls do not depend on one another.
 */
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonmark {

struct CommonVoiceSample {
  // The audio file's name without folder and extension, or "common_voice_" plus the row number;
  // two rows may carry the same id.
  std::string sampleId;
  // Worked out from relativePath and the manifest's folder; the file may not exist.
  std::filesystem::path audioPath;
  std::string transcript;
  // The path cell as the manifest gives it, trimmed.
  std::string relativePath;
  // The row's cells by header name: the names are cleaned, the cell text is raw, and a cell the
  // row lacked is empty.
  std::map<std::string, std::string> metadata;

  CommonVoiceSample(std::string sampleId, std::filesystem::path audioPath, std::string transcript,
                    std::string relativePath, std::map<std::string, std::string> metadata)
      : sampleId(std::move(sampleId)),
        audioPath(std::move(audioPath)),
        transcript(std::move(transcript)),
        relativePath(std::move(relativePath)),
        metadata(std::move(metadata)) {}

  bool operator==(const CommonVoiceSample&) const = default;
};

// Reads one split of a Common Voice style dataset: "<split>.tsv" with a header row. Failures
// are ASRError::processingFailed, or the file-reading error itself.
class CommonVoiceManifest {
 public:
  CommonVoiceManifest() = delete;

  // Throws rather than return an empty list. An empty language or a blank variant acts like none
  // given.
  static std::vector<CommonVoiceSample> loadSamples(
      const std::filesystem::path& datasetDirectory, const std::string& split,
      const std::optional<std::string>& language = std::nullopt,
      const std::optional<std::string>& variant = std::nullopt);

 private:
  static std::filesystem::path findManifest(const std::filesystem::path& datasetDirectory,
                                            const std::string& split,
                                            const std::optional<std::string>& language);
  static std::vector<CommonVoiceSample> parseManifest(const std::filesystem::path& manifest,
                                                      const std::optional<std::string>& variant);
  static std::filesystem::path resolveAudioURL(const std::string& path,
                                               const std::filesystem::path& manifestURL);
  static std::vector<std::string> splitTSVLine(const std::string& line);
  static std::optional<std::size_t> firstColumn(const std::vector<std::string>& names,
                                                const std::vector<std::string>& header);
};

}  // namespace sonmark
