#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonmark {

// An absolute URL. The text is kept as given, apart from percent-encoding characters that
// may not stand in a URL (spaces, controls, non-ASCII bytes and the like).
class URL {
 public:
  // Nothing when the text cannot be made into an absolute URL with a scheme.
  static std::optional<URL> parse(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower case
  const std::optional<std::string>& host() const { return host_; }
  // Only a port written in the URL; the scheme's default port does not count.
  const std::optional<int>& port() const { return port_; }
  bool isFileURL() const { return scheme_ == "file"; }

  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
};

// Percent-encodes every byte outside the characters a URL path may hold unescaped
// (letters, digits and !$&'()*+,-./:;=@_~), so "DIHARD III/x" becomes "DIHARD%20III/x".
std::string percentEncodePath(std::string_view path);

}  // namespace sonmark
