#include "Sonmark/ASR/Granite/GraniteAsrBundleDownloader.h"

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ModelDownload/HubTransfer.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"

namespace sonmark::GraniteAsrBundleDownloader {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> packageDirectories = {"granite_bpe_greedy_35s.mlpackage",
                                                                 "granite_bpe_greedy_60s.mlpackage"};
constexpr std::array<std::string_view, 3> requiredRootFiles = {
    "granite_manifest.json", "granite_mel_filters_80x257_f32.bin", "tokenizer.json"};
constexpr std::array<std::string_view, 4> keptSuffixes = {".json", ".txt", ".model", ".bin"};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string under(std::string_view folder) { return std::string(folder) + "/"; }

bool shouldVisitDirectory(std::string_view path) {
  for (const std::string_view package : packageDirectories) {
    if (path == package || startsWith(package, under(path)) || startsWith(path, under(package))) return true;
  }
  return false;
}

bool shouldDownloadFile(std::string_view path) {
  for (const std::string_view package : packageDirectories) {
    if (startsWith(path, under(package))) return true;
  }
  if (path.find('/') != std::string_view::npos) return false;
  for (const std::string_view name : requiredRootFiles) {
    if (path == name) return true;
  }
  for (const std::string_view suffix : keptSuffixes) {
    if (endsWith(path, suffix)) return true;
  }
  return false;
}

// The listed entries of one folder: "path" and "type" required, other keys ignored. A body
// that is not such an array is a JSON decoding error.
std::vector<std::pair<std::string, std::string>> listFolder(const std::string& folder) {
  const URL url = ModelRegistry::apiModels(repository, folder.empty() ? "tree/main" : "tree/main/" + folder);
  // The status is not examined: an error page fails as JSON.
  const auto [body, response] = DownloadUtils::sharedSession().data(DownloadUtils::hubRequest(url));
  const auto listing = nlohmann::json::parse(body).get<std::vector<nlohmann::json>>();
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : listing) {
    entries.emplace_back(entry.at("path").get<std::string>(), entry.at("type").get<std::string>());
  }
  return entries;
}

// Depth first, in the hub's order. Paths that could leave the folder are never listed or
// stored; a folder named twice is listed once.
void listFiles(const std::string& folder, std::set<std::string>& listed, std::vector<std::string>& files) {
  if (!listed.insert(folder).second) return;
  for (const auto& [path, type] : listFolder(folder)) {
    if (DownloadUtils::escapesFolder(path)) continue;
    if (type == "directory" && shouldVisitDirectory(path)) {
      listFiles(path, listed, files);
    } else if (type == "file" && shouldDownloadFile(path)) {
      files.push_back(path);
    }
  }
}

void downloadFile(const std::string& path, const fs::path& folder) {
  const fs::path destination = folder / path;
  std::error_code error;
  if (fs::exists(fs::symlink_status(destination, error))) return;
  fs::create_directories(destination.parent_path());
  // A plain request: the token goes to listings only.
  const URLRequest request(ModelRegistry::resolveModel(repository, percentEncodePath(path)));
  std::pair<fs::path, URLResponse> transfer;
  try {
    transfer = DownloadUtils::downloadWithProgress(request, {}, {});
  } catch (const DownloadUtils::HuggingFaceDownloadError& failure) {
    if (failure.kind() == DownloadUtils::HuggingFaceDownloadError::Case::invalidResponse) {
      throw GraniteAsrError::modelNotFound(path);
    }
    throw;
  }
  DownloadUtils::TemporaryDownload temporary(std::move(transfer.first));
  const long status = transfer.second.statusCode;
  if (status < 200 || status > 299) throw GraniteAsrError::modelNotFound(path);
  temporary.moveTo(destination);
}

void validateBundle(const fs::path& folder) {
  const auto require = [&](std::string_view name) {
    std::error_code error;
    if (!fs::exists(folder / name, error)) throw GraniteAsrError::modelNotFound(std::string(name));
  };
  for (const std::string_view name : requiredRootFiles) require(name);
  for (const std::string_view name : packageDirectories) require(name);
}

}  // namespace

void download(const fs::path& folder, const DownloadUtils::ProgressHandler& progressHandler) {
  fs::create_directories(folder);
  if (progressHandler) progressHandler({0.0, DownloadUtils::DownloadPhase::listing()});
  std::set<std::string> listed;
  std::vector<std::string> files;
  listFiles("", listed, files);
  const int total = static_cast<int>(files.size());
  for (int k = 1; k <= total; ++k) {
    downloadFile(files[static_cast<std::size_t>(k - 1)], folder);
    if (progressHandler) {
      progressHandler({static_cast<double>(k) / total, DownloadUtils::DownloadPhase::downloading(k, total)});
    }
  }
  validateBundle(folder);
}

}  // namespace sonmark::GraniteAsrBundleDownloader
