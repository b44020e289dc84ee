/*
 * Builds the hub addresses for models and datasets and reads the process's proxy settings from the
 * environment. The address builders go through join, which puts baseURL in front of their pieces,
 * and the ones that return a URL then pass the text through makeURL, the place where an unparsable
 * address becomes an exception. The one shared state is the application's base address, kept
 * behind a lock, so a change to it takes effect with the next address built.
 */
#include "Sonmark/ModelDownload/ModelRegistry.h"

#include <cstdlib>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark::ModelRegistry {
namespace {

// A function-local static is built on first use, so the override can also be set or read while
// other static objects are still being initialised.
Guarded<std::optional<std::string>>& customBase() {
  static Guarded<std::optional<std::string>> base;
  return base;
}

const AppLogger& logger() {
  static const AppLogger log("ModelRegistry");
  return log;
}

// An unset variable gives nothing, while one set to the empty string gives an empty string;
// baseURL relies on that difference.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

URL makeURL(std::string text) {
  auto url = URL::parse(text);
  // The text is moved into the exception only after parsing has failed, so the error carries the
  // whole joined address.
  if (!url) throw Error::invalidURL(std::move(text));
  return std::move(*url);
}

// No slash is added between base and pieces: the callers' literals bring their own leading slash,
// so a base that ends in a slash yields a double one.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string text = baseURL();
  for (const auto piece : pieces) text += piece;
  return text;
}

std::optional<ProxySettings::Endpoint> parseProxyURL(const std::string& text,
                                                     const std::string& type) {
  const auto url = URL::parse(text);
  // A URL that parses but names no port is refused too, since no default port is filled in.
  if (!url || !url->host() || !url->port()) {
    // The variable may carry a user name and password; they never reach the log.
    logger().warning("Invalid " + type + " proxy URL: " + maskingUserInfo(text));
    return std::nullopt;
  }
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  logger().info("Configured " + type + " proxy: " + *url->host() + ":" +
                std::to_string(*url->port()));
  // The endpoint takes over host and port alone; a user name or password in the variable is not
  // carried along.
  return ProxySettings::Endpoint{*url->host(), *url->port()};
}

}  // namespace

std::string baseURL() {
  // The lambda returns a copy made under the lock, so the value stays valid if another thread
  // replaces the base address right afterwards.
  if (auto custom = customBase().with([](const auto& base) { return base; })) return *custom;
  if (auto value = environment("REGISTRY_URL")) return *value;
  if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
  return std::string(defaultBaseURL);
}

void setBaseURL(std::string base) {
  customBase().with([&](auto& stored) { stored = std::move(base); });
}

void resetBaseURL() {
  customBase().with([](auto& stored) { stored.reset(); });
}

URL apiModels(std::string_view repoId, std::string_view path) {
  return makeURL(join({"/api/models/", repoId, "/", path}));
}

URL apiDatasets(std::string_view datasetId, std::string_view path) {
  return makeURL(join({"/api/datasets/", datasetId, "/", path}));
}

URL resolveModel(std::string_view repoId, std::string_view filePath) {
  return makeURL(join({"/", repoId, "/resolve/main/", filePath}));
}

URL resolveDataset(std::string_view datasetId, std::string_view filePath) {
  return makeURL(join({"/datasets/", datasetId, "/resolve/main/", filePath}));
}

// Returns plain text without a trailing slash, so a caller that appends a file path must add the
// slash first.
std::string resolveDatasetBase(std::string_view datasetId) {
  return join({"/datasets/", datasetId, "/resolve/main"});
}

std::optional<ProxySettings> configureProxySettings() {
  ProxySettings settings;
  if (auto value = environment("https_proxy")) settings.https = parseProxyURL(*value, "HTTPS");
  if (auto value = environment("http_proxy")) settings.http = parseProxyURL(*value, "HTTP");
  // One usable variable is enough; the other endpoint then simply stays unset.
  if (settings.empty()) return std::nullopt;
  return settings;
}

std::string maskingUserInfo(std::string_view url) {
  std::string text(url);
  const auto schemeEnd = text.find("://");
  const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  // The last '@' ends the user information even when an unescaped password holds '/' or '@';
  // masking too much of a malformed value is better than printing part of a password.
  const auto at = text.rfind('@');
  if (at == std::string::npos || at < start) return text;
  return text.replace(start, at - start, "***");
}

}  // namespace sonmark::ModelRegistry
