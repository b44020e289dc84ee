#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/Network/URL.h"
#include "Sonmark/Platform/Network/URLSession.h"
#include "Sonmark/Platform/PlatformError.h"

// Brings model repositories from the model hub into the local model cache and loads them.
// Operations block the calling thread; a stop request on the token ends them with
// CancellationError.
namespace sonmark::DownloadUtils {

// The error of every hub download; what() is the description text.
class HuggingFaceDownloadError : public Error {
 public:
  enum class Case { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse };

  static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
  static HuggingFaceDownloadError downloadFailed(std::string path, PlatformError underlying);
  static HuggingFaceDownloadError modelNotFound(std::string path);
  static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
  static HuggingFaceDownloadError invalidResponse();

  Case kind() const { return kind_; }
  int statusCode() const { return statusCode_; }
  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  const std::string& snippet() const { return snippet_; }
  const std::optional<PlatformError>& underlying() const { return underlying_; }
  std::string errorDescription() const { return what(); }

 private:
  HuggingFaceDownloadError(Case kind, std::string description)
      : Error(std::move(description)), kind_(kind) {}
  Case kind_;
  int statusCode_ = 0;
  std::string message_;
  std::string path_;
  std::string snippet_;
  std::optional<PlatformError> underlying_;
};

// The error a failed file transfer reports for an HTTP status, as the platform describes it.
PlatformError httpStatusError(long statusCode);

struct DownloadConfig {
  double timeout;
  // 1800 s of silence before a hub request gives up.
  static DownloadConfig defaultConfig() { return DownloadConfig{1800.0}; }
};

struct DownloadPhase {
  enum class Kind { downloading, compiling, listing };
  Kind kind = Kind::listing;
  int completedFiles = 0;  // downloading
  int totalFiles = 0;      // downloading
  std::string modelName;   // compiling; empty in the final report

  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return {Kind::downloading, completedFiles, totalFiles, {}};
  }
  static DownloadPhase compiling(std::string modelName) {
    return {Kind::compiling, 0, 0, std::move(modelName)};
  }
  static DownloadPhase listing() { return {Kind::listing, 0, 0, {}}; }
  bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
  double fractionCompleted = 0.0;
  DownloadPhase phase;
  bool operator==(const DownloadProgress&) const = default;
};

// Optional everywhere; may be called from any thread.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

// The one session of the process for hub and model-file requests, created on first use with
// the proxies of ModelRegistry::configureProxySettings (so those are read once per process).
URLSession& sharedSession();

// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN; an empty value counts.
std::optional<std::string> huggingFaceToken();

// A hub GET: the 1800 s time-out and, with a token, "Authorization: Bearer <token>".
URLRequest hubRequest(const URL& url);

// One hub request; the body and response as they came. Only transport failures throw.
std::pair<std::string, URLResponse> fetchWithAuth(const URL& url, std::stop_token token = {});

// Retries every failure, waiting minBackoff, 2 × minBackoff, … seconds between attempts;
// throws the last attempt's error.
std::string fetchHuggingFaceFile(const URL& url, std::string_view description, int maxAttempts,
                                 double minBackoff, std::stop_token token = {});

// Brings the repository into `directory` / repo.folderName(): lists it, fetches the missing
// wanted files and checks that every required name exists. `directory` is the cache root.
void downloadRepo(Repo repo, const std::filesystem::path& directory,
                  const std::optional<std::string>& variant = std::nullopt,
                  const ProgressHandler& progressHandler = {}, std::stop_token token = {});
// The same into `folder` itself, for callers that keep a repository somewhere of their own.
void downloadRepoInto(Repo repo, const std::filesystem::path& folder,
                      const std::optional<std::string>& variant = std::nullopt,
                      const ProgressHandler& progressHandler = {}, std::stop_token token = {});

// Every file beneath one folder of the repository, stored under `directory` with its
// repository path.
void downloadSubdirectory(Repo repo, std::string_view subdirectory,
                          const std::filesystem::path& directory, std::stop_token token = {});
// The same from the repository with hub id `repositoryId` ("<organisation>/<name>"); the empty
// subdirectory is the whole repository.
void downloadSubdirectory(const std::string& repositoryId, std::string_view subdirectory,
                          const std::filesystem::path& directory, std::stop_token token = {});

using LoadedModels = std::unordered_map<std::string, std::shared_ptr<MLModel>>;

// The catalogue's logger, category "DownloadUtils"; loaders that run their own retry write its
// two messages through it.
const AppLogger& logger();

// One attempt: downloads the repository into `directory` when a required file of it is missing
// under `directory` / repo.folderName(), then loads every named bundle. Throws the download or
// load error; no retry.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                            const std::filesystem::path& directory, MLComputeUnits computeUnits,
                            const std::optional<std::string>& variant = std::nullopt,
                            const ProgressHandler& progressHandler = {}, std::stop_token token = {});

// Loads the named bundles of the repository from `directory` / repo.folderName(), downloading
// the repository first when a required name is missing. When anything fails the cache folder
// is deleted and everything is done once more; the caller sees only that second attempt's
// error. A cancelled load ends at once, without the retry and without touching the cache.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& directory, MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant = std::nullopt,
                        const ProgressHandler& progressHandler = {}, std::stop_token token = {});

// Removes the repository's cache folder under `directory`; never fails.
void clearModelCache(Repo repo, const std::filesystem::path& directory);
// Removes both cache roots ("Sonmark/Models" in Application Support, ".cache/sonmark/Models"
// in the home folder); never fails.
void clearAllModelCaches();

}  // namespace sonmark::DownloadUtils
