#pragma once

#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark::coreml {

// A bundle file that cannot be read as its format says. The text names the file inside the
// bundle and the cause ("model.mil:12:5: expected ')' after the inputs of conv"); whoever
// loads the bundle adds its name.
class BundleError : public Error {
 public:
  using Error::Error;
};

}  // namespace sonmark::coreml
