/*
 * Fetches a model bundle from the hub into a local folder, one file at a time. download lists the
 * repository first, with two path filters deciding which folders are entered and which files are
 * wanted, then fetches what is not yet on disk, and last checks that the required pieces are
 * there. Files already present are skipped, so a call after a failure goes on from where the last
 * one stopped.
 */
#include "Sonmark/ASR/Granite/GraniteAsrBundleDownloader.h"

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ModelDownload/HubListing.h"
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

// The closing slash keeps a name from matching a longer sibling: "a/" is no prefix of "ab/c".
std::string under(std::string_view folder) { return std::string(folder) + "/"; }

bool shouldVisitDirectory(std::string_view path) {
  for (const std::string_view package : packageDirectories) {
    // A folder is entered when it is a package, leads to one or lies inside one; other folders are
    // not listed.
    if (path == package || startsWith(package, under(path)) || startsWith(path, under(package))) return true;
  }
  return false;
}

bool shouldDownloadFile(std::string_view path) {
  for (const std::string_view package : packageDirectories) {
    if (startsWith(path, under(package))) return true;
  }
  // Outside the packages only root files count, so "docs/a.json" is left out although its suffix
  // is kept.
  if (path.find('/') != std::string_view::npos) return false;
  for (const std::string_view name : requiredRootFiles) {
    if (path == name) return true;
  }
  for (const std::string_view suffix : keptSuffixes) {
    if (endsWith(path, suffix)) return true;
  }
  return false;
}

// Granite's reading of one listing answer, whatever its status: an array of entries that each
// carry a "path" and a "type" text, else a JSON decoding error.
std::vector<DownloadUtils::ListingEntry> readListing(const std::string& body) {
  const auto listing = nlohmann::json::parse(body).get<std::vector<nlohmann::json>>();
  std::vector<DownloadUtils::ListingEntry> entries;
  for (const auto& entry : listing) {
    // at throws on a missing key, so one malformed entry fails the whole listing instead of
    // silently dropping a file.
    entries.push_back({entry.at("path").get<std::string>(), entry.at("type").get<std::string>(), -1});
  }
  return entries;
}

// Depth first, in the hub's order, under the bounds every hub listing has.
std::vector<std::string> listFiles() {
  const DownloadUtils::ListingWalk walk{
      [](const std::string& folder) {
        // An empty folder means the repository's root, where the walk starts.
        return DownloadUtils::hubRequest(
            ModelRegistry::apiModels(repository, folder.empty() ? "tree/main" : "tree/main/" + folder));
      },
      [](const std::string& body, const URLResponse&, const std::string&) { return readListing(body); },
      [](const DownloadUtils::ListingEntry& entry) { return shouldVisitDirectory(entry.path); },
      [](const DownloadUtils::ListingEntry& entry) { return shouldDownloadFile(entry.path); }};
  std::vector<std::string> files;
  for (auto& file : DownloadUtils::walkListing("", walk)) files.push_back(std::move(file.path));
  return files;
}

void downloadFile(const std::string& path, const fs::path& folder) {
  const fs::path destination = folder / path;
  std::error_code error;
  // symlink_status looks at the entry itself, so even a dangling link counts as present. Neither
  // size nor content is compared.
  if (fs::exists(fs::symlink_status(destination, error))) return;
  fs::create_directories(destination.parent_path());
  // A plain request: the token goes to listings only.
  const URLRequest request(ModelRegistry::resolveModel(repository, percentEncodePath(path)));
  std::pair<fs::path, URLResponse> transfer;
  try {
    transfer = DownloadUtils::downloadWithProgress(request, {}, {});
  } catch (const DownloadUtils::HuggingFaceDownloadError& failure) {
    // An invalid response is reported like a bad status, as a missing file; other failures pass
    // through unchanged.
    if (failure.kind() == DownloadUtils::HuggingFaceDownloadError::Case::invalidResponse) {
      throw GraniteAsrError::modelNotFound(path);
    }
    throw;
  }
  // Takes charge of the temporary file before the status check can throw. The move comes last, so
  // the body of an error answer never lands at the destination.
  DownloadUtils::TemporaryDownload temporary(std::move(transfer.first));
  const long status = transfer.second.statusCode;
  if (status < 200 || status > 299) throw GraniteAsrError::modelNotFound(path);
  temporary.moveTo(destination);
}

// Looks at the disk, not at the listing, so a file the hub did not offer is accepted if it is
// already there. For the packages only the folder's presence is tested, not its contents.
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
  const std::vector<std::string> files = listFiles();
  const int total = static_cast<int>(files.size());
  for (int k = 1; k <= total; ++k) {
    downloadFile(files[static_cast<std::size_t>(k - 1)], folder);
    if (progressHandler) {
      // k counts the files dealt with, skipped ones too: of 4 files the second reports 0.5. With
      // no files the loop, and with it the division, never runs.
      progressHandler({static_cast<double>(k) / total, DownloadUtils::DownloadPhase::downloading(k, total)});
    }
  }
  validateBundle(folder);
}

}  // namespace sonmark::GraniteAsrBundleDownloader
