/*
 * Takes one line from the stream, drops a trailing carriage return and flags an embedded NUL byte.
 */
#include "HelperProtocol/LineReader.h"

namespace sonmark::helper {

std::optional<RequestLine> readRequestLine(std::istream& input) {
  RequestLine line;
  if (!std::getline(input, line.text)) return std::nullopt;
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  line.malformed = line.text.find('\0') != std::string::npos;
  return line;
}

}  // namespace sonmark::helper
