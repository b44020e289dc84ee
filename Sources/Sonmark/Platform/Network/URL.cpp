/*
 * Splits URL text with libcurl and percent-encodes paths. Parsing first escapes the characters
 * libcurl might refuse, then copies scheme, host and port out of a temporary handle. The URL keeps
 * the escaped text itself, not a form rebuilt by libcurl.
 */
#include "Sonmark/Platform/Network/URL.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace sonmark {
namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void appendEscaped(std::string& out, unsigned char byte) {
  out += '%';
  out += hexDigits[byte >> 4];
  out += hexDigits[byte & 0x0F];
}

// Characters that can never stand in a URL as they are; a '%' that starts no escape is one.
std::string encodeInvalidCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Valid escapes pass through, so encoding a second time changes nothing: "a b%2" becomes
    // "a%20b%252", and "%20" stays "%20".
    const bool invalid = byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '<' ||
                         byte == '>' || byte == '\\' || byte == '^' || byte == '`' ||
                         byte == '{' || byte == '|' || byte == '}' ||
                         (byte == '%' &&
                          !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])));
    if (invalid) {
      appendEscaped(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Copies the part out because libcurl allocates the string and curl_free must release it. A part
// the URL lacks gives nullopt; with flags of 0 that includes a port not written out.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  // A NUL byte becomes %00 here, so c_str() below doesn't end early.
  std::string encoded = encodeInvalidCharacters(text);
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // The flags accept schemes libcurl can't transfer and keep "/../" in the path.
  if (curl_url_set(handle.get(), CURLUPART_URL, encoded.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  URL url;
  url.text_ = std::move(encoded);
  url.scheme_ = part(handle.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : url.scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto host = part(handle.get(), CURLUPART_HOST); host && !host->empty()) {
    url.host_ = std::move(*host);
  }
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    try {
      url.port_ = std::stoi(*port);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return url;
}

// Expects a path not yet encoded: '%' isn't in the allowed set, so "%20" would become "%2520".
std::string percentEncodePath(std::string_view path) {
  static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // The range check keeps out bytes a locale may count as letters; UTF-8 "é" becomes "%C3%A9".
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      out += c;
    } else if (allowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      appendEscaped(out, byte);
    }
  }
  return out;
}

}  // namespace sonmark
