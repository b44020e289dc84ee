#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/Network/URL.h"
#include "Sonmark/Platform/Network/URLSession.h"

// The hub used when neither the application nor the environment names another.
#ifndef SONMARK_DEFAULT_REGISTRY_URL
#define SONMARK_DEFAULT_REGISTRY_URL "https://huggingface.co"
#endif

namespace sonmark::ModelRegistry {

class Error : public sonmark::Error {
 public:
  enum class Case { invalidURL };

  static Error invalidURL(std::string text) { return Error(Case::invalidURL, std::move(text)); }

  Case kind() const { return kind_; }
  // The text that failed to parse.
  const std::string& text() const { return text_; }

 private:
  Error(Case kind, std::string text)
      : sonmark::Error("Invalid URL construction: " + text), kind_(kind),
        text_(std::move(text)) {}
  Case kind_;
  std::string text_;
};

inline constexpr std::string_view defaultBaseURL = SONMARK_DEFAULT_REGISTRY_URL;

// The application's base address if set, else REGISTRY_URL, else MODEL_REGISTRY_URL (an
// empty value counts as set), else the default. The environment is read on every call.
std::string baseURL();
void setBaseURL(std::string base);
// Forgets the application's base address, so the environment and default apply again.
void resetBaseURL();

// Base and pieces are joined as plain text; nothing is escaped or normalised except what a URL
// cannot hold (a space becomes %20). Throws Error::invalidURL with the joined text.
URL apiModels(std::string_view repoId, std::string_view path);
URL apiDatasets(std::string_view datasetId, std::string_view path);
URL resolveModel(std::string_view repoId, std::string_view filePath);
URL resolveDataset(std::string_view datasetId, std::string_view filePath);
std::string resolveDatasetBase(std::string_view datasetId);

// Proxies from https_proxy and http_proxy, each used only when it is a URL with a host and
// an explicit port; nothing when neither applies.
std::optional<ProxySettings> configureProxySettings();

// The text with any user name and password replaced by "***", for log lines.
std::string maskingUserInfo(std::string_view url);

}  // namespace sonmark::ModelRegistry
