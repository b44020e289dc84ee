#pragma once

#include <stdexcept>
#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// A platform-style error: a domain, a numeric code and a localized description.
struct PlatformError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  bool operator==(const PlatformError&) const = default;
};

// Carries a PlatformError through exceptions; what() is the localized description.
class PlatformException : public Error {
 public:
  explicit PlatformException(PlatformError error)
      : Error(error.localizedDescription), error_(std::move(error)) {}
  const PlatformError& error() const { return error_; }

 private:
  PlatformError error_;
};

}  // namespace sonmark
