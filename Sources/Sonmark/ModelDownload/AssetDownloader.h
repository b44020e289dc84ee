#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/Network/URL.h"
#include "Sonmark/Platform/Network/URLSession.h"

// Fetches single files (vocabularies, lexicons) into fixed places, idempotently.
namespace sonmark::AssetDownloader {

using DataWriter =
    std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
using FileMover = std::function<void(const std::filesystem::path& temporaryFile,
                                     const std::filesystem::path& destination)>;

// Checks a file as the asset's reader takes it; throws the reader's error when it is unusable.
using Validator = std::function<void(const std::filesystem::path& file)>;

// How the body is received (in memory or into a temporary file) and how it is stored.
struct TransferMode {
  std::variant<DataWriter, FileMover> store;

  static TransferMode data(DataWriter writer) { return TransferMode{std::move(writer)}; }
  static TransferMode file(FileMover mover) { return TransferMode{std::move(mover)}; }
  bool isData() const { return store.index() == 0; }
};

struct Descriptor {
  Descriptor(std::string description, URL remoteURL, std::filesystem::path destinationURL,
             bool skipIfExists, TransferMode transferMode)
      : description(std::move(description)), remoteURL(std::move(remoteURL)),
        destinationURL(std::move(destinationURL)), skipIfExists(skipIfExists),
        transferMode(std::move(transferMode)) {}

  std::string description;
  URL remoteURL;
  std::filesystem::path destinationURL;
  bool skipIfExists;
  TransferMode transferMode;
  // The most its reader accepts: a longer body fails with URLResponseTooLargeError, unread.
  std::size_t maximumBytes = SIZE_MAX;
  // File mode only: a received file is checked before it is stored, and a file already at the
  // destination before it is kept.
  Validator validator;
};

class Error : public sonmark::Error {
 public:
  enum class Case { invalidResponse };

  // statusCode is -1 when the answer was not an HTTP response.
  static Error invalidResponse(std::string description, int statusCode) {
    return Error(std::move(description), statusCode);
  }
  Case kind() const { return Case::invalidResponse; }
  const std::string& description() const { return description_; }
  int statusCode() const { return statusCode_; }

 private:
  Error(std::string description, int statusCode)
      : sonmark::Error("Unexpected response (status " + std::to_string(statusCode) +
                           ") while downloading " + description),
        description_(std::move(description)), statusCode_(statusCode) {}
  std::string description_;
  int statusCode_;
};

// Writes through a temporary file beside the destination and renames it over the old one.
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
// Replaces the destination in one step: a failed move leaves the earlier file in place.
void defaultFileMover(const std::filesystem::path& temporaryFile,
                      const std::filesystem::path& destination);

// Makes sure the destination exists and returns it. Sends no token and does not retry. With a
// validator, a file already there that fails it is removed and fetched once more.
std::filesystem::path ensure(const Descriptor& descriptor, const URLSession& session,
                             const AppLogger& logger, std::stop_token token = {});

// The fetch and store of ensure, without its existence test and log lines: one GET, in file
// mode streamed into a staging file beside the destination and checked there. Nothing is stored
// when the status is not 2xx (Error::invalidResponse), the body is too long or the check fails.
// Returns the number of bytes stored.
std::uintmax_t download(const Descriptor& descriptor, const URLSession& session, std::stop_token token = {});

// Whether the item at `file` may be kept: any item without a validator or that is no regular
// file, else a file that passes the validator. A file that fails it is removed, with a warning
// on `logger`, so that it is fetched again. A file that passed is not read again in this process
// while it stays the same file with the same size and time.
bool keepExisting(const std::filesystem::path& file, std::string_view description, const Validator& validator,
                  const AppLogger& logger);

std::string fetchData(const URL& url, std::string_view description, const URLSession& session,
                      const AppLogger& logger, std::stop_token token = {},
                      std::size_t maximumBytes = SIZE_MAX);

}  // namespace sonmark::AssetDownloader
