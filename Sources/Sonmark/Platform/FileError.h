#pragma once

#include <filesystem>
#include <string>

#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {

// A file-system error in the platform's file error domain, naming the file concerned.
class FileError : public PlatformException {
 public:
  static constexpr const char* domain = "NSCocoaErrorDomain";
  static constexpr long noSuchFile = 4;
  static constexpr long fileReadCorruptFile = 259;
  static constexpr long fileWriteUnknown = 512;

  FileError(long code, std::filesystem::path filePath, std::string description)
      : PlatformException(PlatformError{domain, code, std::move(description)}),
        filePath_(std::move(filePath)) {}

  const std::filesystem::path& filePath() const { return filePath_; }

 private:
  std::filesystem::path filePath_;
};

}  // namespace sonmark
