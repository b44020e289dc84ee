/*
 * Loads the offline diarizer's models and its psi vector and bundles them in one object. The load
 * path asks the downloader for two sets, because compute units are passed per call, picks each
 * model out of the returned map through one checking helper, and then reads the psi values from a
 * JSON file on disk. The static load functions keep nothing between calls, so a failure at any
 * step leaves by exception and no half-filled object is returned.
 */
#include "Sonmark/Diarizer/Offline/OfflineDiarizerModels.h"

#include <bit>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/Base64.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::OfflineDiarizer;

// The function-local static is built on first use and then shared by every later call.
const AppLogger& modelsLogger() {
  static const AppLogger logger("OfflineDiarizerModels");
  return logger;
}

constexpr const char* kPsiFile = "plda-parameters.json";

// Treats an absent entry and a null pointer alike, so a model returned from here can be
// dereferenced without another check. The `name` argument serves only the error.
std::shared_ptr<MLModel> take(const DownloadUtils::LoadedModels& models, std::string_view file,
                              std::string_view name) {
  const auto found = models.find(std::string(file));
  if (found == models.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
  return found->second;
}

// Assembles the value from the highest byte down, so the result does not depend on the host's byte
// order. Bytes 00 00 80 3F give 0x3F800000, which is 1.0f. The cast to unsigned char stops bytes
// of 0x80 and above from being sign-extended into the bits already gathered.
float littleEndianFloat(const char* bytes) {
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
  return std::bit_cast<float>(bits);
}

}  // namespace

// Takes over its arguments without checking them. Null models are rejected on the load() path by
// take(), not here.
OfflineDiarizerModels::OfflineDiarizerModels(std::shared_ptr<MLModel> segmentationModel,
                                             std::shared_ptr<MLModel> fbankModel,
                                             std::shared_ptr<MLModel> embeddingModel,
                                             std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> pldaPsi,
                                             double compilationDuration)
    : segmentationModel_(std::move(segmentationModel)),
      fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaRhoModel_(std::move(pldaRhoModel)),
      pldaPsi_(std::move(pldaPsi)),
      compilationDuration_(compilationDuration) {}

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return Folders::applicationSupport() / "Sonmark" / "Models"; }

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<MLModelConfiguration>& /*configuration*/,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path root = directory.value_or(defaultModelsDirectory());
  modelsLogger().info("Loading offline diarization models from " + root.string());
  // The clock spans both model loads and the psi read, including any download they trigger.
  const auto start = offline::Clock::now();

  const auto main = DownloadUtils::loadModels(
      Repo::diarizer,
      {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
      root, MLComputeUnits::all, "offline", progressHandler);
  auto segmentation = take(main, names::segmentationFile, names::segmentation);
  auto embedding = take(main, names::embeddingFile, names::embedding);
  auto plda = take(main, names::pldaRhoFile, names::pldaRho);

  // A separate call because the compute units apply to a whole set: FBANK runs on the CPU only,
  // while the other three may use every unit.
  const auto fbankSet = DownloadUtils::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, root,
                                                  MLComputeUnits::cpuOnly, "offline", progressHandler);
  auto fbank = take(fbankSet, names::fbankFile, names::fbank);

  // Read after the model loads, so a repository folder they have just created is already there to
  // be searched.
  auto psi = loadPLDAPsi(root);
  const double duration = offline::secondsSince(start);
  modelsLogger().info("Offline diarization models ready (compile: " + offline::formatted("%.3f", duration) +
                      "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return OfflineDiarizerModels(std::move(segmentation), std::move(fbank), std::move(embedding), std::move(plda),
                               std::move(psi), duration);
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& root) {
  // The order is the priority: the first existing file wins, even if a later one also exists.
  const fs::path candidates[] = {root / kPsiFile, root / Repo(Repo::diarizer).folderName() / kPsiFile,
                                 root / "speaker-diarization-offline" / kPsiFile};
  const fs::path* found = nullptr;
  for (const auto& candidate : candidates) {
    // With the error_code overload, a path that cannot be examined counts as missing and the
    // search goes on instead of throwing.
    std::error_code error;
    if (fs::exists(candidate, error)) {
      // Points into the local `candidates` array, so it is valid only within this function.
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) {
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + root.string());
  }

  const auto json = nlohmann::json::parse(readModelFile(*found));
  // Builds the error without throwing it. Each check below throws the same one, so the message
  // does not tell which level of tensors / psi / data_base64 was wrong.
  const auto decodeFailed = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
  if (!json.is_object()) throw decodeFailed();
  const auto tensors = json.find("tensors");
  if (tensors == json.end() || !tensors->is_object()) throw decodeFailed();
  const auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) throw decodeFailed();
  const auto data = psi->find("data_base64");
  if (data == psi->end() || !data->is_string()) throw decodeFailed();
  const auto bytes = decodeBase64(data->get_ref<const std::string&>(), Base64Characters::skipUnknown);
  if (!bytes) throw decodeFailed();
  // Fewer than four bytes cannot hold one float, so the returned vector has at least one value.
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

  // Integer division sets the count: 512 bytes give 128 values. A tail shorter than four bytes is
  // not read, so 10 bytes give 2 values.
  std::vector<double> values(bytes->size() / 4);
  // Each 32-bit float is widened to double, which is exact.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = littleEndianFloat(bytes->data() + 4 * i);
  return values;
}

}  // namespace sonmark
