#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The weight variants of Qwen3-ASR on the model hub; both use the same file names.
class Qwen3AsrVariant {
 public:
  enum Value { f32, int8 };

  constexpr Qwen3AsrVariant(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // Exactly "f32" or "int8".
  static std::optional<Qwen3AsrVariant> fromRawValue(std::string_view rawValue);
  static const std::array<Qwen3AsrVariant, 2>& allCases();

  std::string rawValue() const;
  // The catalogue entry: qwen3Asr or qwen3AsrInt8.
  Repo repo() const;

 private:
  Value value_;
};

// A loaded Qwen3-ASR folder: the audio encoder, the stateful decoder, the token embeddings and
// the id-to-token vocabulary. Immutable once loaded.
struct Qwen3AsrModels {
  // The token-embedding table: a file of half-precision rows, mapped read-only and converted a
  // row at a time when looked up.
  class EmbeddingWeights {
   public:
    // "qwen3_asr_embeddings.bin": two little-endian 32-bit sizes (151936, 1024), then the rows.
    // Throws invalidVocabulary for a file under 8 bytes, generationFailed for wrong sizes or
    // length, and ModelFileError when the file cannot be opened or mapped.
    explicit EmbeddingWeights(const std::filesystem::path& file);

    int64_t vocabSize() const { return vocabSize_; }
    int64_t hiddenSize() const { return hiddenSize_; }

    // The row of the id as floats; hiddenSize zeros for an id outside the table.
    std::vector<float> embedding(int64_t id) const;
    // The same written to `destination` (hiddenSize floats).
    void copyEmbedding(int64_t id, float* destination) const;
    // One row per id, in order.
    std::vector<std::vector<float>> embeddings(std::span<const int32_t> ids) const;

    static constexpr uint64_t expectedFileSize = 8 + 151936ull * 1024ull * 2ull;

   private:
    int64_t vocabSize_ = 0;
    int64_t hiddenSize_ = 0;
    MappedModelFile file_;
  };

  std::shared_ptr<MLModel> audioEncoder;
  std::shared_ptr<MLModel> decoderStateful;
  std::shared_ptr<const EmbeddingWeights> embeddingWeights;
  std::unordered_map<int64_t, std::string> vocabulary;

  static constexpr const char* audioEncoderName = "qwen3_asr_audio_encoder_v2";
  static constexpr const char* decoderStatefulName = "qwen3_asr_decoder_stateful";
  static constexpr const char* embeddingsFile = "qwen3_asr_embeddings.bin";
  static constexpr const char* vocabularyFile = "vocab.json";

  // Loads both models (a compiled bundle, else the package compiled once beside itself), the
  // embeddings and the vocabulary. The first failure is thrown; nothing is kept in part.
  static Qwen3AsrModels load(const std::filesystem::path& folder, MLComputeUnits computeUnits);
  // The folder's "vocab.json", token to id, as id to token. Throws modelNotFound for a missing
  // file, invalidVocabulary for one that cannot be read, is not an object or holds an id that is
  // not a 64-bit integer, and nlohmann's errors for text that is not JSON.
  static std::unordered_map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);

  // Brings the variant into `folder` (the default cache folder when none is given) from the
  // hub, unless the folder is complete; with `force` the folder is removed first. Returns the
  // folder the files are in.
  static std::filesystem::path download(Qwen3AsrVariant variant,
                                        const std::optional<std::filesystem::path>& folder = std::nullopt,
                                        bool force = false,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});
  // download without force, then load from the folder it returns.
  static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant,
                                        const std::optional<std::filesystem::path>& folder = std::nullopt,
                                        MLComputeUnits computeUnits = MLComputeUnits::all,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});

  // <Application Support>/Sonmark/Models/<variant's folder>; under the temporary folder when
  // there is no Application Support folder.
  static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
  // Both compiled models, the embeddings and the vocabulary are present.
  static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace sonmark
