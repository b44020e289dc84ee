#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// A pattern that does not compile (the message carries ICU's status and the offending offset),
// or a search that ICU could not complete, as when memory runs out.
class RegexError : public Error {
 public:
  using Error::Error;
};

// One match of a pattern, as byte ranges of the UTF-8 text that was searched. Group 0 is the
// whole match; a group that took no part in the match has no range.
class RegexMatch {
 public:
  using Range = std::pair<std::size_t, std::size_t>;

  explicit RegexMatch(std::vector<std::optional<Range>> groups) : groups_(std::move(groups)) {}

  std::size_t begin() const { return groups_[0]->first; }
  std::size_t end() const { return groups_[0]->second; }
  std::size_t groupCount() const { return groups_.size() - 1; }
  const std::optional<Range>& range(std::size_t group) const { return groups_[group]; }
  // The group's text within `text`, or empty when the group took no part.
  std::string_view group(std::string_view text, std::size_t group) const;

 private:
  std::vector<std::optional<Range>> groups_;
};

// An ICU regular expression over UTF-8 text, compiled once and shared by any number of threads.
// ICU matches UTF-16; every match is mapped back onto byte offsets of the UTF-8 text, and a
// match that starts or ends inside a surrogate pair (so inside one scalar) is skipped. A pattern
// that opens with a run of one class, such as "(\d+)-(\d+)", is not tried again from inside a
// run where it failed from the run's start, which cannot change what it finds, so a long run
// takes time in proportion to its length.
class Regex {
 public:
  // Returns the replacement for one match, or nothing to keep the match as it stands.
  using Replacer = std::function<std::optional<std::string>(const RegexMatch& match, std::string_view text)>;

  explicit Regex(std::string_view pattern, bool caseInsensitive = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const { return pattern_; }

  // Every non-overlapping match over the whole text, in text order.
  std::vector<RegexMatch> matches(std::string_view text) const;
  std::optional<RegexMatch> firstMatch(std::string_view text) const;

  // Builds the result in one forward pass of kept text and replacements, which gives the same
  // text as replacing from the last match to the first, since matches never overlap.
  std::string replacingMatches(std::string_view text, const Replacer& replacer) const;
  // "$n" inserts group n (empty when it took no part); a backslash takes the next character as is.
  std::string replacingMatches(std::string_view text, std::string_view replacementTemplate) const;

  // `literal` as a pattern that matches exactly that text.
  static std::string escapedPattern(std::string_view literal);
  // What ICU's "\w" and default "\b" count as word characters.
  static bool isWordCharacter(char32_t scalar);

 private:
  struct Compiled;

  std::string pattern_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace sonmark
