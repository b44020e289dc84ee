#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Sonmark/ASR/ASRTypes.h"

namespace sonmark {

// Inverse text normalisation through an optional native library whose functions are looked up
// by name among the code already loaded into the process. Without them every operation hands
// its input back unchanged, so callers may use it unconditionally.
class TextNormalizer {
 public:
  TextNormalizer();
  static TextNormalizer& shared();

  TextNormalizer(const TextNormalizer&) = delete;
  TextNormalizer& operator=(const TextNormalizer&) = delete;

  bool isNativeAvailable() const { return isNativeAvailable_; }

  std::string normalize(const std::string& text) const;
  std::string normalizeSentence(const std::string& text) const;
  std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
  ASRResult normalize(const ASRResult& result) const;

  void addRule(const std::string& spoken, const std::string& written) const;
  bool removeRule(const std::string& spoken) const;
  void clearRules() const;
  std::int64_t ruleCount() const;
  std::optional<std::string> version() const;

  // Joins the space-separated pieces with single spaces when one of them is a word that is
  // also the name of a symbol ("period", "dash" …); otherwise returns the text as it is.
  static std::string filterAmbiguousWords(const std::string& text);

 private:
  using NormalizeFn = char* (*)(const char*);
  using FreeStringFn = void (*)(char*);
  using VersionFn = const char* (*)();
  using NormalizeMaxSpanFn = char* (*)(const char*, std::uint32_t);
  using AddRuleFn = void (*)(const char*, const char*);
  using RemoveRuleFn = std::int32_t (*)(const char*);
  using ClearRulesFn = void (*)();
  using RuleCountFn = std::uint32_t (*)();

  template <class Call>
  std::string callNormalizing(const std::string& text, Call&& call) const;

  bool isNativeAvailable_ = false;
  NormalizeFn nemoNormalize_ = nullptr;
  FreeStringFn nemoFreeString_ = nullptr;
  VersionFn nemoVersion_ = nullptr;
  NormalizeFn nemoNormalizeSentence_ = nullptr;
  NormalizeMaxSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
  AddRuleFn nemoAddRule_ = nullptr;
  RemoveRuleFn nemoRemoveRule_ = nullptr;
  ClearRulesFn nemoClearRules_ = nullptr;
  RuleCountFn nemoRuleCount_ = nullptr;
};

}  // namespace sonmark
