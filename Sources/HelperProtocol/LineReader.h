#pragma once

#include <istream>
#include <optional>
#include <string>

namespace sonmark::helper {

// One request line without its terminator ("\n" or "\r\n"; a last line may have none).
struct RequestLine {
  std::string text;
  // The line holds a NUL byte. JSON parsers stop at NUL, so such a line would otherwise be
  // taken as the request before it; every program answers it as an invalid request.
  bool malformed = false;
};

// The next line of `input`; nothing at the end of input. Empty lines are lines too.
std::optional<RequestLine> readRequestLine(std::istream& input);

}  // namespace sonmark::helper
