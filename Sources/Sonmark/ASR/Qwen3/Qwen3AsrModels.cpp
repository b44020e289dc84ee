/*
 * Puts the model files in a folder on disk and turns that folder into one in-memory bundle.
 * downloadAndLoad has download settle on a folder, fetching only when modelsExist finds something
 * absent, and load then opens the audio encoder, the decoder, the embedding table and the
 * vocabulary in that order. The embedding and vocabulary helpers report an absent file as
 * modelNotFound and other read failures as invalidVocabulary. The bundle stays a local value until
 * load returns, so an exception at any step releases what was opened before it. The embedding
 * table keeps its file mapped and converts rows on lookup.
 */
#include "Sonmark/ASR/Qwen3/Qwen3AsrModels.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonmark/Foundation/SystemLogger.h"
#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/Platform/Float16.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

const SystemLogger& logger() {
  static const SystemLogger instance("Qwen3AsrModels");
  return instance;
}

using Clock = std::chrono::steady_clock;

// Seconds since `start` as "%.2f".
std::string secondsSince(Clock::time_point start) {
  // The steady clock never runs backwards, so a change of the system time cannot distort the
  // logged durations.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

// Assembles the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters. Each byte is widened to unsigned before its shift, which keeps a top byte of 128 or
// more out of a signed int's sign bit. Bytes 00 04 00 00 give 4 * 256 = 1024.
uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The error_code overload keeps a failed lookup, such as a denied folder, from throwing; it then
// counts as absent.
bool itemExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

fs::path modelsRootDirectory() {
  fs::path base = Folders::applicationSupport();
  if (base.empty()) base = Folders::temporary();
  return base / "Sonmark" / "Models";
}

std::shared_ptr<MLModel> loadModel(const std::string& name, const fs::path& folder,
                                   const MLModelConfiguration& configuration) {
  const fs::path compiled = folder / (name + ".mlmodelc");
  const fs::path package = folder / (name + ".mlpackage");
  // A package takes precedence over a lone compiled bundle, because the cache can rebuild the
  // compiled copy from it. Without a package there is nothing to rebuild from, so a compiled
  // bundle that fails to load passes its error to the caller.
  if (!itemExists(package)) {
    if (!itemExists(compiled)) throw Qwen3AsrError::modelNotFound(name);
    const auto start = Clock::now();
    auto model = MLModel::load(compiled, configuration);
    logger().debug("  " + name + ": loaded in " + secondsSince(start) + "s");
    return model;
  }
  // The compiled copy lands beside the package under a staging name and is renamed into place,
  // so a failed or concurrent compile never leaves a partial bundle a later load trusts; one
  // that no longer loads is compiled again from the package.
  static const CompiledModelCache cache({.family = "",
                                         .lock = false,
                                         .staging = true,
                                         .messages = {.reusing = {},
                                                      .compiling = {},
                                                      .ready = {},
                                                      .rebuilding = [](const fs::path& path, const std::string& reason) {
                                                        logger().info("Compiling " + path.string() +
                                                                      " again: it does not load: " + reason);
                                                      }},
                                         .lockOptions = {}});
  // Compiling ahead of loadCompiledModel keeps the two durations apart in the log. With a compiled
  // copy already in place this step is skipped, and only a failed load leads to a new compile.
  if (!itemExists(compiled)) {
    logger().info("Compiling " + name + ".mlpackage -> .mlmodelc ...");
    const auto start = Clock::now();
    cache.compiledModel(package, compiled);
    logger().info("  " + name + ": compiled in " + secondsSince(start) + "s");
  }
  const auto start = Clock::now();
  auto model = cache.loadCompiledModel(package, compiled, configuration);
  logger().debug("  " + name + ": loaded in " + secondsSince(start) + "s");
  return model;
}

std::shared_ptr<const Qwen3AsrModels::EmbeddingWeights> loadEmbeddingWeights(const fs::path& folder) {
  const fs::path file = folder / Qwen3AsrModels::embeddingsFile;
  if (!itemExists(file)) throw Qwen3AsrError::modelNotFound(Qwen3AsrModels::embeddingsFile);
  const auto start = Clock::now();
  std::shared_ptr<const Qwen3AsrModels::EmbeddingWeights> weights;
  try {
    weights = std::make_shared<const Qwen3AsrModels::EmbeddingWeights>(file);
  } catch (const ModelFileError& error) {
    // The file can still vanish between the existence check and the mapping, so that case is
    // reported as modelNotFound too. Only ModelFileError is translated; the size errors thrown by
    // the EmbeddingWeights constructor pass through unchanged.
    if (error.reason() == ModelFileError::Reason::missing) {
      throw Qwen3AsrError::modelNotFound(Qwen3AsrModels::embeddingsFile);
    }
    throw Qwen3AsrError::invalidVocabulary();
  }
  logger().info("Loaded embedding weights in " + secondsSince(start) + "s (" +
                std::to_string(weights->vocabSize()) + " x " + std::to_string(weights->hiddenSize()) + ")");
  return weights;
}

std::unordered_map<int64_t, std::string> loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / Qwen3AsrModels::vocabularyFile;
  if (!itemExists(file)) throw Qwen3AsrError::modelNotFound(Qwen3AsrModels::vocabularyFile);
  std::string text;
  try {
    text = readModelFile(file);
  } catch (const ModelFileError& error) {
    if (error.reason() == ModelFileError::Reason::missing) {
      throw Qwen3AsrError::modelNotFound(Qwen3AsrModels::vocabularyFile);
    }
    throw Qwen3AsrError::invalidVocabulary();
  }
  const nlohmann::json json = nlohmann::json::parse(text);
  if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
  std::unordered_map<int64_t, std::string> vocabulary;
  vocabulary.reserve(json.size());
  // The file maps token to id, and the loop inverts it. If two tokens share an id, the one visited
  // later replaces the earlier, so the map can end up smaller than the JSON object.
  for (const auto& [token, id] : json.items()) {
    if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
    // The parser stores large positive integers as unsigned 64-bit values. Without this test
    // 9223372036854775808, one past the int64_t maximum, would wrap to a negative id in the
    // conversion below.
    if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw Qwen3AsrError::invalidVocabulary();
    }
    vocabulary[id.get<int64_t>()] = token;
  }
  logger().info("Loaded vocabulary: " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

}  // namespace

// Variants

std::optional<Qwen3AsrVariant> Qwen3AsrVariant::fromRawValue(std::string_view rawValue) {
  if (rawValue == "f32") return Qwen3AsrVariant(f32);
  if (rawValue == "int8") return Qwen3AsrVariant(int8);
  return std::nullopt;
}

const std::array<Qwen3AsrVariant, 2>& Qwen3AsrVariant::allCases() {
  static const std::array<Qwen3AsrVariant, 2> cases = {f32, int8};
  return cases;
}

// Must stay the inverse of fromRawValue. Here and in repo, whatever is not f32 is treated as int8,
// so a further case would need its own branch in both.
std::string Qwen3AsrVariant::rawValue() const { return value_ == f32 ? "f32" : "int8"; }

Repo Qwen3AsrVariant::repo() const { return value_ == f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

// Embeddings

Qwen3AsrModels::EmbeddingWeights::EmbeddingWeights(const fs::path& file) : file_(file) {
  // The length must be known to cover the 8-byte header before either size is read from the
  // mapping.
  if (file_.size() < 8) throw Qwen3AsrError::invalidVocabulary();
  vocabSize_ = littleEndian32(file_.data());
  hiddenSize_ = littleEndian32(file_.data() + 4);
  // Both sizes are checked before the file length, so a table made for another configuration is
  // reported by its dimensions and not as a length mismatch.
  if (vocabSize_ != Qwen3AsrConfig::vocabSize) {
    throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                                          std::to_string(Qwen3AsrConfig::vocabSize));
  }
  if (hiddenSize_ != Qwen3AsrConfig::hiddenSize) {
    throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                                          std::to_string(Qwen3AsrConfig::hiddenSize));
  }
  // This exact match is what lets copyEmbedding check the id alone. The last row, id 151935, ends
  // at 8 + 2 * 151936 * 1024 = 311164936, which is precisely the end of the file.
  if (file_.size() != expectedFileSize) {
    throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " +
                                          std::to_string(expectedFileSize) + ", got " +
                                          std::to_string(file_.size()));
  }
}

void Qwen3AsrModels::EmbeddingWeights::copyEmbedding(int64_t id, float* destination) const {
  const auto width = static_cast<std::size_t>(hiddenSize_);
  if (id < 0 || id >= vocabSize_) {
    std::fill_n(destination, width, 0.0f);
    return;
  }
  // Rows follow the 8-byte header at two bytes per value, so with a width of 1024, id 3 starts at
  // 8 + 2 * 3 * 1024 = 6152. The casts make the product 64-bit on 64-bit platforms; the table is
  // over 300 million bytes long.
  const unsigned char* row = file_.data() + 8 + 2 * static_cast<std::size_t>(id) * width;
  for (std::size_t i = 0; i < width; ++i) {
    // Joins two bytes, low one first, into a half-precision pattern: 00 3C becomes 0x3C00, which
    // is 1.0. Reading single bytes avoids any alignment demand on the mapping.
    destination[i] = halfBitsToFloat(static_cast<uint16_t>(row[2 * i] | row[2 * i + 1] << 8));
  }
}

std::vector<float> Qwen3AsrModels::EmbeddingWeights::embedding(int64_t id) const {
  std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
  copyEmbedding(id, row.data());
  return row;
}

std::vector<std::vector<float>> Qwen3AsrModels::EmbeddingWeights::embeddings(std::span<const int32_t> ids) const {
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (const int32_t id : ids) rows.push_back(embedding(id));
  return rows;
}

// Loading

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, MLComputeUnits computeUnits) {
  MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  logger().info("Loading Qwen3-ASR models (2-model pipeline) from " + folder.string());
  const auto start = Clock::now();
  Qwen3AsrModels models;
  models.audioEncoder = loadModel(audioEncoderName, folder, configuration);
  models.decoderStateful = loadModel(decoderStatefulName, folder, configuration);
  models.embeddingWeights = loadEmbeddingWeights(folder);
  logger().info("Loaded Qwen3-ASR models (2-model) in " + secondsSince(start) + "s");
  // Runs after the summary line is logged, so the logged total leaves out the vocabulary, and a
  // vocabulary failure can still follow that message.
  models.vocabulary = loadVocabulary(folder);
  return models;
}

bool Qwen3AsrModels::modelsExist(const fs::path& folder) {
  // Asks for the compiled form of both models. A folder holding only packages counts as incomplete
  // here, although load would accept it and compile them. Only presence is tested, not content.
  for (const std::string& name : {std::string(audioEncoderName) + ".mlmodelc",
                                 std::string(decoderStatefulName) + ".mlmodelc", std::string(embeddingsFile),
                                 std::string(vocabularyFile)}) {
    if (!itemExists(folder / name)) return false;
  }
  return true;
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
  return modelsRootDirectory() / variant.repo().folderName();
}

// Download

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& folder, bool force,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path target = folder.value_or(defaultCacheDirectory(variant));
  if (force) {
    // A removal error is dropped and the download goes ahead. This branch also bypasses the
    // modelsExist test, so force always reaches downloadRepoInto.
    std::error_code ignored;
    fs::remove_all(target, ignored);
  } else if (modelsExist(target)) {
    logger().info("Qwen3-ASR " + variant.rawValue() + " models already present at: " + target.string());
    return target;
  }
  logger().info("Downloading Qwen3-ASR " + variant.rawValue() + " models from HuggingFace...");
  // Into the folder returned, also when the caller named one of its own.
  DownloadUtils::downloadRepoInto(variant.repo(), target, std::nullopt, progressHandler);
  logger().info("Successfully downloaded Qwen3-ASR " + variant.rawValue() + " models");
  return target;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& folder,
                                               MLComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progressHandler) {
  return load(download(variant, folder, false, progressHandler), computeUnits);
}

}  // namespace sonmark
