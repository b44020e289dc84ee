#pragma once

#include <stdexcept>
#include <string>

namespace sonmark {

// Base of every error the library throws, so a caller can catch all of the library's failures
// in one place while each family keeps its own type, cases and texts.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sonmark
