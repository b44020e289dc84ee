/*
 * Fetches the files of a hub repository, or of one folder in it, into a local directory. Both
 * kinds of download first obtain the complete list of files through listTree, then go through it
 * in order: work out the destination, skip what is already there, and transfer the rest one at a
 * time. Each transfer lands in a temporary file that is moved into place once its status and size
 * have been checked, so an interrupted run can be repeated and continues with the files still
 * absent. Failures are reported as exceptions, and cancellation is checked before each file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/HubListing.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark::DownloadUtils {
namespace {

namespace fs = std::filesystem;
using detail::printable;
using detail::refused;
using detail::saturatingAdd;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Decodes each sequence fully instead of only checking its shape, because overlong forms,
// surrogates and values above 0x10FFFF have well-formed bytes and show up only in the decoded
// number.
bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      codePoint = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      codePoint = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      codePoint = byte & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
    // below within bounds.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds its low six bits.
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. Entries 0
    // and 1 are fillers, as single bytes were handled above.
    const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C0 80 decode to 0, below the minimum 0x80 for two bytes, and are rejected as
    // overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (codePoint < minimum[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count) {
  // The index steps over a lead byte and then over its continuation bytes, so the cut never falls
  // inside a character; text shorter than the count is returned whole.
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Fails when the hub answered with a web page (an error or rate-limit page) instead of JSON.
void validateJSONResponse(const std::string& body, const std::string& path) {
  // Text that is not UTF-8, or is blank, is left for the JSON parser to reject; the excerpt below
  // also needs valid UTF-8 to be cut by characters.
  if (!isValidUTF8(body)) return;
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = body.find_first_not_of(space);
  if (first == std::string::npos) return;
  const auto last = body.find_last_not_of(space);
  const std::string_view trimmed = std::string_view(body).substr(first, last - first + 1);
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // No JSON value starts with '<', so that alone settles it. The search in the lower-cased copy
  // also finds a doctype that follows other text.
  if (trimmed.front() == '<' || lower.find("<!doctype html") != std::string::npos) {
    throw HuggingFaceDownloadError::htmlErrorResponse(path, prefixCharacters(trimmed, 100));
  }
}

// The repository downloader's reading of one listing answer: a rate limit and a web page are
// named as such, elements without a "path" and "type" text are passed over.
std::vector<ListingEntry> readListing(const std::string& body, const URLResponse& response,
                                      const std::string& folder, const std::string& rateLimitMessage) {
  // The status comes before the body, because a rate-limit answer may itself be a web page and
  // would otherwise be reported as an HTML error.
  if (response.isHTTP && (response.statusCode == 429 || response.statusCode == 503)) {
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(response.statusCode),
                                                rateLimitMessage);
  }
  validateJSONResponse(body, folder);
  const nlohmann::json listing = nlohmann::json::parse(body);
  if (!listing.is_array()) throw HuggingFaceDownloadError::invalidResponse();
  for (const auto& element : listing) {
    // An element that is not an object fails the whole listing, unlike an object that merely lacks
    // its texts, which is skipped below.
    if (!element.is_object()) throw HuggingFaceDownloadError::invalidResponse();
  }
  std::vector<ListingEntry> entries;
  for (const auto& element : listing) {
    const auto path = element.find("path");
    const auto type = element.find("type");
    if (path == element.end() || !path->is_string() || type == element.end() ||
        !type->is_string()) {
      continue;
    }
    // The size starts at -1, meaning that the listing gives none; 0 would say that the file is
    // empty.
    ListingEntry entry{path->get<std::string>(), type->get<std::string>(), -1};
    if (const auto size = element.find("size"); size != element.end()) {
      // Unsigned is tested first because the library counts unsigned numbers as integers too. A
      // value above the signed maximum is clamped to it, as a plain conversion could turn it
      // negative and make it look unknown.
      if (size->is_number_unsigned()) {
        entry.size = static_cast<std::int64_t>(std::min<std::uint64_t>(
            size->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
      } else if (size->is_number_integer()) {
        entry.size = size->get<std::int64_t>();
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

using EntryFilter = std::function<bool(const ListingEntry&)>;

std::vector<ListedFile> listTree(const std::string& repositoryId, const std::string& start,
                                 const std::function<std::string(const std::string&)>& rateLimitMessage,
                                 const EntryFilter& follow, const EntryFilter& select,
                                 const std::stop_token& token) {
  // The callbacks capture this function's parameters by reference, so the walk must not outlive
  // this call.
  const ListingWalk walk{
      [&](const std::string& folder) {
        // An empty folder stands for the repository root, "tree/main"; "160ms" becomes
        // "tree/main/160ms".
        return hubRequest(ModelRegistry::apiModels(repositoryId, folder.empty() ? "tree/main" : "tree/main/" + folder));
      },
      [&](const std::string& body, const URLResponse& response, const std::string& folder) {
        return readListing(body, response, folder, rateLimitMessage(folder));
      },
      follow, select};
  return walkListing(start, walk, token);
}

// Where a listed file goes under `folder`. Checked before anything is written, moved or removed:
// the path must land strictly inside the folder, also once links on the way are followed.
fs::path destinationInside(const fs::path& folder, const std::string& relative, const std::string& listedPath) {
  // Normalising first resolves inner dots: "a/../b.json" becomes "b.json" and is accepted, while
  // "a/../../b.json" becomes "../b.json" and is refused. A path that collapses to "." is refused
  // as well, since it names the folder itself.
  const fs::path normal = fs::path(relative).lexically_normal();
  const bool lexicallyInside = !normal.empty() && normal != "." && normal.is_relative() && *normal.begin() != "..";
  if (lexicallyInside) {
    const fs::path destination = folder / normal;
    const fs::path root = fs::weakly_canonical(folder);
    // Only the parent is resolved through links, and the file name is appended unresolved. Parts
    // that do not exist yet are allowed, so this works before the folders are created.
    const fs::path resolved = fs::weakly_canonical(destination.parent_path()) / destination.filename();
    const fs::path within = resolved.lexically_relative(root);
    // The path returned is the unresolved one; the resolved form serves the comparison only.
    if (!within.empty() && within != "." && *within.begin() != "..") return destination;
  }
  throw refused(printable(listedPath), "The listed path would be stored outside " + folder.string());
}

// Moves a received temporary file into place; removes it whatever happens.
void storeTransfer(const std::string& repositoryId, const ListedFile& file, const fs::path& localPath,
                   const std::function<void(std::int64_t, std::int64_t)>& onProgress,
                   const std::stop_token& token) {
  checkCancellation(token);
  const URL url = ModelRegistry::resolveModel(repositoryId, percentEncodePath(file.path));
  auto [received, response] = downloadWithProgress(hubRequest(url), onProgress, token);
  // From here on the temporary file has an owner, so each exception thrown below also removes it.
  TemporaryDownload temporary(std::move(received));
  const long status = response.statusCode;
  // Tested before the general range check, so that callers can tell a rate limit from other failed
  // downloads.
  if (status == 429 || status == 503) {
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status),
                                                "Rate limited while downloading " + file.path);
  }
  if (status < 200 || status > 299) {
    throw HuggingFaceDownloadError::downloadFailed(file.path, httpStatusError(status));
  }
  // A body that ends early without a declared length looks complete to the transfer; the
  // listing's size tells, and a file stored short would be skipped as present ever after.
  if (file.size >= 0) {
    std::error_code error;
    const auto received = fs::file_size(temporary.path(), error);
    if (error || received != static_cast<std::uintmax_t>(file.size)) {
      throw refused(file.path, "Received " + (error ? std::string("an unreadable file") : std::to_string(received) + " bytes") +
                                   " where the listing gives " + std::to_string(file.size));
    }
  }
  // Last step on purpose: both download loops take a file at its final path as finished and never
  // look at its size.
  temporary.moveTo(localPath);
}

void createEmptyFile(const fs::path& path) {
  // Never through a link: what it points at may lie outside the folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A link as the last path component ends up here too, because O_NOFOLLOW makes the open fail.
  if (fd < 0) {
    throw fs::filesystem_error("Could not create an empty file", path,
                               std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
}

// An error while looking counts as absent. Links are followed, so one whose target is gone is
// absent as well.
bool itemExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

void downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                  const ProgressHandler& progressHandler, std::stop_token token) {
  // The directory is the cache root here; folderName may add more than one level, such as
  // "parakeet-eou-streaming/160ms".
  downloadRepoInto(repo, directory / repo.folderName(), variant, progressHandler, std::move(token));
}

void downloadRepoInto(Repo repo, const fs::path& cacheFolder, const std::optional<std::string>& variant,
                      const ProgressHandler& progressHandler, std::stop_token token) {
  logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
  fs::create_directories(cacheFolder);

  const auto& subPath = repo.subPath();
  // The names are relative to the cache folder, whereas listed paths start at the repository root;
  // the prefixes built next put the subPath in front to bridge the two.
  const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  std::vector<std::string> prefixes;
  for (const auto& name : required) {
    // The closing slash makes a prefix match a whole path component: "decoder/" does not match
    // "decoder_v2/x". It also means that a required name which is a plain file, such as
    // "vocab.json", never matches its own prefix and has to be picked by its ending in the select
    // filter.
    prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
  }
  auto matchesPrefix = [&](const std::string& path) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return startsWith(path, prefix); });
  };
  // The reverse test, for folders above a required one: with "encoder/encoder_int8.mlmodelc/"
  // required, "encoder" leads to it and must be entered, although it does not match the prefix
  // itself.
  auto leadsToPrefix = [&](const std::string& path) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
      return startsWith(prefix, path + "/");
    });
  };

  if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});

  const EntryFilter follow = [&](const ListingEntry& entry) {
    // With a subPath everything beneath it is followed, whatever the required names are; without
    // one, only folders in or on the way to a required bundle are, unless nothing is required.
    if (subPath) {
      return entry.path == *subPath || startsWith(entry.path, *subPath + "/") || matchesPrefix(entry.path) ||
             leadsToPrefix(entry.path);
    }
    return prefixes.empty() || matchesPrefix(entry.path) || leadsToPrefix(entry.path);
  };
  // The files taken are those inside required bundles plus loose ones recognised by their ending.
  // The endings differ: .json, .model and .bin under a subPath, .json and .txt otherwise. With no
  // required names every file qualifies, limited to the subPath if there is one.
  const EntryFilter select = [&](const ListingEntry& entry) {
    if (subPath) {
      const bool inside = startsWith(entry.path, *subPath + "/");
      if (endsWith(entry.path, ".json") || endsWith(entry.path, ".model")) return inside;
      return inside && (prefixes.empty() || matchesPrefix(entry.path) || endsWith(entry.path, ".bin"));
    }
    return prefixes.empty() || matchesPrefix(entry.path) || endsWith(entry.path, ".json") ||
           endsWith(entry.path, ".txt");
  };
  // The walk starts in the subPath, so the other variants in a shared repository are not listed
  // from the root.
  const std::vector<ListedFile> files = listTree(
      repo.remotePath(), subPath.value_or(""), [](const std::string&) { return std::string("Rate limited while listing files"); },
      follow, select, token);

  const int n = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(n) + " files to download");
  std::int64_t totalBytes = 0;
  // Unknown sizes count as 0, so the total can be smaller than what is really transferred; the
  // addition saturates because the sizes come from the hub.
  for (const auto& file : files) totalBytes = saturatingAdd(totalBytes, std::max<std::int64_t>(file.size, 0));
  std::int64_t bytesDone = 0;

  for (int i = 0; i < n; ++i) {
    checkCancellation(token);
    const ListedFile& file = files[static_cast<std::size_t>(i)];
    // Drops the subPath, since the cache folder already stands for the variant: "160ms/vocab.json"
    // is cut after six characters and stored as "vocab.json".
    const std::string relative = subPath && startsWith(file.path, *subPath + "/")
                                     ? file.path.substr(subPath->size() + 1)
                                     : file.path;
    // Must precede the existence test and the creation of folders, so that a path leading outside
    // the folder is refused before the disk is touched.
    const fs::path localPath = destinationInside(cacheFolder, relative, file.path);
    const std::int64_t fileBytes = std::max<std::int64_t>(file.size, 0);
    if (itemExists(localPath)) {
      // Bytes already on disk count as done; otherwise a resumed run could not reach the full
      // fraction at its last transfer.
      bytesDone = saturatingAdd(bytesDone, fileBytes);
      continue;
    }
    fs::create_directories(localPath.parent_path());
    // An empty file needs no request: the listing already says all there is to know about it.
    if (file.size == 0) {
      createEmptyFile(localPath);
      continue;
    }

    std::function<void(std::int64_t, std::int64_t)> inFlight;
    // With a total of 0 there is no byte fraction to compute, and progress is reported only after
    // each file, by count.
    if (progressHandler && totalBytes >= 1) {
      // The index is captured by value, the running totals by reference. bytesDone grows only
      // after the transfer, so it holds the earlier files and written adds the current one: 100
      // done and 100 written of 400 gives 200 * 0.5 / 400 = 0.25.
      inFlight = [&, i](std::int64_t written, std::int64_t) {
        const double fraction =
            static_cast<double>(saturatingAdd(bytesDone, written)) * 0.5 /
            static_cast<double>(totalBytes);
        // Capped because files of unknown size add to written but not to the total. The count is i
        // here, as the current file is not finished, and k in the report after it.
        progressHandler({std::min(fraction, 0.5), DownloadPhase::downloading(i, n)});
      };
    }
    storeTransfer(repo.remotePath(), file, localPath, inFlight, token);

    bytesDone = saturatingAdd(bytesDone, fileBytes);
    const int k = i + 1;
    if (k % 10 == 0 || k == n) {
      logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " files");
    }
    if (progressHandler) {
      // Downloading fills the range from 0 to 0.5. When no size is known the file count takes
      // over: the third of four files gives 3 * 0.5 / 4 = 0.375.
      const double fraction =
          totalBytes >= 1
              ? static_cast<double>(bytesDone) * 0.5 / static_cast<double>(totalBytes)
              : static_cast<double>(k) * 0.5 / static_cast<double>(n);
      progressHandler({fraction, DownloadPhase::downloading(k, n)});
    }
  }

  // A name the hub never listed causes no error in the loop above, so each required name is looked
  // up on disk at the end. The test is for existence only, and the first one absent ends the call.
  for (const auto& name : required) {
    if (!itemExists(cacheFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + repo.folderName());
}

void downloadSubdirectory(Repo repo, std::string_view subdirectory, const fs::path& directory,
                          std::stop_token token) {
  // Picks the overload that takes a repository id. Only remotePath is passed on, so the
  // subdirectory must be given from the repository root, including any subPath.
  downloadSubdirectory(repo.remotePath(), subdirectory, directory, std::move(token));
  logger().info("Downloaded " + std::string(subdirectory) + " from " + repo.folderName());
}

void downloadSubdirectory(const std::string& repositoryId, std::string_view subdirectory, const fs::path& directory,
                          std::stop_token token) {
  const std::string root(subdirectory);
  // One filter serves as both follow and select: the whole tree under the subdirectory is taken,
  // with no required names to check afterwards.
  const auto everything = [](const ListingEntry&) { return true; };
  const std::vector<ListedFile> files = listTree(
      repositoryId, root, [](const std::string& folder) { return "Rate limited while listing files in " + folder; },
      everything, everything, token);

  const int n = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(n) + " files in " + root);
  for (int i = 0; i < n; ++i) {
    checkCancellation(token);
    const ListedFile& file = files[static_cast<std::size_t>(i)];
    // The full listed path is kept, subdirectory included: "a/b/x.bin" goes to a/b/x.bin under the
    // directory, not to x.bin.
    const fs::path localPath = destinationInside(directory, file.path, file.path);
    if (itemExists(localPath)) continue;
    fs::create_directories(localPath.parent_path());
    if (file.size == 0) {
      createEmptyFile(localPath);
      continue;
    }
    // The empty function means that no byte progress is reported; the log lines are the only sign
    // of progress.
    storeTransfer(repositoryId, file, localPath, {}, token);
    const int k = i + 1;
    if (k % 5 == 0 || k == n) {
      logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " " + root +
                    " files");
    }
  }
}

}  // namespace sonmark::DownloadUtils
