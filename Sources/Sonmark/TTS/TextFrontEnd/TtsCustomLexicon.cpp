#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/TTS/TTSError.h"

namespace sonmark {

namespace {

std::string lowercasedKey(std::string_view word) { return unicode::nfc(unicode::lowercased(word)); }

[[noreturn]] void formatError(std::size_t line, const std::string& problem) {
  throw TTSError::processingFailed("Invalid lexicon format at line " + std::to_string(line) + ": " + problem);
}

// Calls `visit` with each line: every line-break character ends one, so CR LF leaves an empty
// line between.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = unicode::decodeScalar(text, i);
    if (unicode::isLineBreak(decoded.scalar)) {
      visit(text.substr(start, i - start));
      start = i + decoded.length;
    }
    i += decoded.length;
  }
  visit(text.substr(start));
}

// Calls `visit(word, phonemes)`, both trimmed, for each line that holds an entry, and throws
// at the first bad line.
template <typename Visit>
void forEachEntryLine(std::string_view text, Visit visit) {
  std::size_t lineNumber = 0;
  forEachLine(text, [&](std::string_view rawLine) {
    ++lineNumber;
    const std::string_view line = unicode::trimmingBlanks(rawLine);
    if (line.empty()) return;
    if (line.front() == '#' && unicode::characters(line).front() == "#") return;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) formatError(lineNumber, "missing '=' separator");
    const std::string_view word = unicode::trimmingBlanks(line.substr(0, equals));
    if (word.empty()) formatError(lineNumber, "empty word");
    const std::string_view phonemes = unicode::trimmingBlanks(line.substr(equals + 1));
    if (phonemes.empty()) formatError(lineNumber, "empty phonemes for '" + std::string(word) + "'");
    visit(word, phonemes);
  });
}

// The tokens of parsePhonemes, one at a time.
template <typename Visit>
void forEachPhonemeToken(std::string_view phonemes, Visit visit) {
  bool any = false;
  bool pendingSpace = false;
  for (const auto character : unicode::characters(phonemes)) {
    if (unicode::isWhiteSpace(unicode::decodeScalar(character, 0).scalar)) {
      pendingSpace = any;
      continue;
    }
    if (pendingSpace) visit(std::string_view(" "));
    pendingSpace = false;
    visit(character);
    any = true;
  }
}

std::uint32_t checkedLength(std::size_t bytes, std::size_t limit) {
  if (bytes > limit) throw std::length_error("The custom lexicon is too large to keep");
  return static_cast<std::uint32_t>(bytes);
}

constexpr std::size_t maxKeyBytes = (std::size_t{1} << 30) - 1;
constexpr std::size_t maxBytes = UINT32_MAX;

// Positions 0..count-1 ordered by their keys' bytes, equal keys by position. The first eight
// bytes of each key stand in its item, so that most comparisons read no key: reading keys
// scattered over a large store at every comparison made building far slower than n log n.
struct SortedKey {
  std::uint32_t high;  // bytes 0 to 3 of the key, zero past its end
  std::uint32_t low;   // bytes 4 to 7
  std::uint32_t position;

  bool samePrefix(const SortedKey& other) const { return high == other.high && low == other.low; }
  bool prefixBefore(const SortedKey& other) const {
    return high != other.high ? high < other.high : low < other.low;
  }
};

template <typename KeyOf>
std::vector<SortedKey> sortedByKey(std::size_t count, KeyOf keyOf) {
  std::vector<SortedKey> items(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = keyOf(i);
    std::uint32_t part[2] = {0, 0};
    for (std::size_t b = 0; b < 8; ++b) {
      part[b / 4] = (part[b / 4] << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    }
    items[i] = {part[0], part[1], static_cast<std::uint32_t>(i)};
  }
  std::sort(items.begin(), items.end(), [&](const SortedKey& a, const SortedKey& b) {
    if (!a.samePrefix(b)) return a.prefixBefore(b);
    const std::string_view first = keyOf(a.position);
    const std::string_view second = keyOf(b.position);
    return first != second ? first < second : a.position < b.position;
  });
  return items;
}

template <typename KeyOf>
bool sameKey(const SortedKey& a, const SortedKey& b, KeyOf keyOf) {
  return a.samePrefix(b) && keyOf(a.position) == keyOf(b.position);
}

}  // namespace

// Collects entries into one store, then orders them and derives the two other maps.
class TtsCustomLexicon::Builder {
 public:
  void reserve(std::size_t entries, std::size_t bytes) {
    entries_.reserve(entries);
    store_.reserve(bytes);
  }

  // Starts the entry of `key`, already in NFC; its tokens follow. A later entry for the same key
  // replaces an earlier one.
  void begin(std::string_view key) {
    end();
    Entry entry;
    entry.offset = checkedLength(store_.size(), maxBytes);
    entry.keyBytes = checkedLength(key.size(), maxKeyBytes);
    store_.append(key);
    entries_.push_back(entry);
    open_ = true;
  }

  void addToken(std::string_view token) {
    // The length, 7 bits a byte, low bits first; a set high bit says that more follow.
    for (std::size_t length = token.size();; length >>= 7) {
      if (length < 0x80) {
        store_.push_back(static_cast<char>(length));
        break;
      }
      store_.push_back(static_cast<char>((length & 0x7F) | 0x80));
    }
    store_.append(token);
  }

  void addEncodedTokens(std::string_view encoded) { store_.append(encoded); }

  TtsCustomLexicon build() && {
    end();
    TtsCustomLexicon lexicon;
    lexicon.store_ = std::move(store_);
    bool inOrder = true;
    {
      const auto keyOf = [&](std::size_t i) { return lexicon.key(entries_[i]); };
      const std::vector<SortedKey> order = sortedByKey(entries_.size(), keyOf);
      // Of the entries for one word the last one added stays.
      const auto replaced = [&](std::size_t i) {
        return i + 1 < order.size() && sameKey(order[i], order[i + 1], keyOf);
      };
      std::size_t kept = 0;
      for (std::size_t i = 0; i < order.size(); ++i) kept += replaced(i) ? 0 : 1;
      lexicon.entries_.reserve(kept);
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (replaced(i)) continue;
        inOrder = inOrder && order[i].position == lexicon.entries_.size();
        lexicon.entries_.push_back(entries_[order[i].position]);
      }
      inOrder = inOrder && kept == order.size();
      entries_ = {};
    }
    // Unless the words came in order, the store is written again in the entries' order without
    // the replaced ones, so that later passes and each lookup's search read it in order rather
    // than all over it.
    if (!inOrder) {
      std::size_t bytes = 0;
      for (const Entry& entry : lexicon.entries_) bytes += entry.keyBytes + entry.tokenBytes;
      std::string ordered;
      ordered.reserve(bytes);
      for (Entry& entry : lexicon.entries_) {
        const auto offset = static_cast<std::uint32_t>(ordered.size());
        ordered.append(lexicon.store_, entry.offset, entry.keyBytes + entry.tokenBytes);
        entry.offset = offset;
      }
      lexicon.store_ = std::move(ordered);
    }
    lexicon.lowercaseKeys_ = derive(lexicon, Form::lowercase);
    lexicon.normalizedKeys_ = derive(lexicon, Form::normalized);
    lexicon.forms_.shrink_to_fit();
    return lexicon;
  }

 private:
  void end() {
    if (!open_) return;
    Entry& entry = entries_.back();
    checkedLength(store_.size(), maxBytes);
    entry.tokenBytes = static_cast<std::uint32_t>(store_.size() - entry.offset - entry.keyBytes);
    open_ = false;
  }

  // Marks each word that is its own form, and chooses an entry for each form that no word is:
  // of the words with that form, the first in scalar order of their NFC keys, which is the
  // entries' order. A form that a word is has that word as its entry, found as the word.
  static std::vector<DerivedKey> derive(TtsCustomLexicon& lexicon, Form form) {
    struct Candidate {
      std::uint32_t offset;  // in the store when the word is its own form, else in `forms_`
      std::uint32_t bytes;
      std::uint32_t entry : 31;
      std::uint32_t isOwnForm : 1;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(lexicon.entries_.size());
    for (std::size_t i = 0; i < lexicon.entries_.size(); ++i) {
      Entry& entry = lexicon.entries_[i];
      const std::string_view word = lexicon.key(entry);
      const std::string derived = form == Form::lowercase ? lowercasedKey(word) : normalizeForLookup(word);
      // An empty normalised form is never kept.
      if (form == Form::normalized && derived.empty()) continue;
      const auto index = static_cast<std::uint32_t>(i);
      if (derived == word) {
        (form == Form::lowercase ? entry.isLowercase : entry.isNormalized) = 1;
        candidates.push_back({entry.offset, entry.keyBytes, index, 1});
      } else {
        // Kept whether chosen or not: most are, and copying the chosen ones would cost more.
        const std::uint32_t offset = checkedLength(lexicon.forms_.size(), maxBytes);
        candidates.push_back({offset, checkedLength(derived.size(), maxBytes), index, 0});
        lexicon.forms_ += derived;
      }
    }
    const auto formOf = [&](std::size_t i) {
      const Candidate& c = candidates[i];
      return std::string_view(c.isOwnForm ? lexicon.store_ : lexicon.forms_).substr(c.offset, c.bytes);
    };
    // Equal forms stand together, in entry order. A form goes to the map when no word is it.
    std::vector<std::uint32_t> winners;
    {
      const std::vector<SortedKey> order = sortedByKey(candidates.size(), formOf);
      for (std::size_t first = 0; first < order.size();) {
        std::size_t next = first + 1;
        bool isSomeWord = candidates[order[first].position].isOwnForm;
        for (; next < order.size() && sameKey(order[first], order[next], formOf); ++next) {
          isSomeWord = isSomeWord || candidates[order[next].position].isOwnForm;
        }
        if (!isSomeWord) winners.push_back(order[first].position);
        first = next;
      }
    }
    std::vector<DerivedKey> chosen;
    chosen.reserve(winners.size());
    for (const std::uint32_t position : winners) {
      const Candidate& winner = candidates[position];
      chosen.push_back({winner.offset, winner.bytes, winner.entry});
    }
    return chosen;
  }

  std::string store_;
  std::vector<Entry> entries_;
  bool open_ = false;
};

TtsCustomLexicon::TtsCustomLexicon(const Entries& entries) {
  if (entries.empty()) return;
  Builder builder;
  for (const auto& [word, tokens] : entries) {
    builder.begin(unicode::nfc(word));
    for (const auto& token : tokens) builder.addToken(token);
  }
  *this = std::move(builder).build();
}

TtsCustomLexicon TtsCustomLexicon::parse(std::string_view text) { return parsedEntries(text).build(); }

TtsCustomLexicon::Builder TtsCustomLexicon::parsedEntries(std::string_view text) {
  // A first pass finds the bad line, if any, and how much the entries need: a word's bytes as
  // they stand (NFC seldom changes them) and at most two bytes of tokens for each of phonemes.
  std::size_t entries = 0;
  std::size_t bytes = 0;
  forEachEntryLine(text, [&](std::string_view word, std::string_view phonemes) {
    ++entries;
    bytes += word.size() + 2 * phonemes.size();
  });
  Builder builder;
  builder.reserve(entries, bytes);
  forEachEntryLine(text, [&](std::string_view word, std::string_view phonemes) {
    builder.begin(unicode::nfc(word));
    forEachPhonemeToken(phonemes, [&](std::string_view token) { builder.addToken(token); });
  });
  return builder;
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& file) {
  Builder builder;
  {
    // The text goes before the entries are ordered, which needs the most memory.
    const std::string text = readModelFile(file);
    if (!unicode::isValidUtf8(text)) {
      throw ModelFileError(ModelFileError::Reason::unreadable, file, "The file " + file.string() + " is not UTF-8 text.");
    }
    builder = parsedEntries(text);
  }
  return std::move(builder).build();
}

TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
  Builder builder;
  for (const TtsCustomLexicon* lexicon : {this, &other}) {
    for (const Entry& entry : lexicon->entries_) {
      builder.begin(lexicon->key(entry));
      builder.addEncodedTokens(std::string_view(lexicon->store_).substr(entry.offset + entry.keyBytes, entry.tokenBytes));
    }
  }
  return std::move(builder).build();
}

std::optional<TtsCustomLexicon::Tokens> TtsCustomLexicon::phonemes(std::string_view word) const {
  if (const Entry* exact = find(unicode::nfc(word))) return tokens(*exact);
  if (const Entry* lower = findDerived(lowercasedKey(word), Form::lowercase)) return tokens(*lower);
  const std::string normalized = normalizeForLookup(word);
  if (normalized.empty()) return std::nullopt;
  if (const Entry* found = findDerived(normalized, Form::normalized)) return tokens(*found);
  return std::nullopt;
}

TtsCustomLexicon::Entries TtsCustomLexicon::entries() const {
  Entries map;
  for (const Entry& entry : entries_) map.emplace_hint(map.end(), key(entry), tokens(entry));
  return map;
}

TtsCustomLexicon::Entries TtsCustomLexicon::lowercaseEntries() const { return derivedEntries(Form::lowercase); }
TtsCustomLexicon::Entries TtsCustomLexicon::normalizedEntries() const { return derivedEntries(Form::normalized); }

TtsCustomLexicon::Entries TtsCustomLexicon::derivedEntries(Form form) const {
  Entries map;
  for (const Entry& entry : entries_) {
    if (isOwnForm(entry, form)) map.emplace_hint(map.end(), key(entry), tokens(entry));
  }
  for (const DerivedKey& derived : derivedKeys(form)) map.emplace(key(derived), tokens(entries_[derived.entry]));
  return map;
}

std::string_view TtsCustomLexicon::key(const Entry& entry) const {
  return std::string_view(store_).substr(entry.offset, entry.keyBytes);
}

std::string_view TtsCustomLexicon::key(const DerivedKey& derived) const {
  return std::string_view(forms_).substr(derived.offset, derived.keyBytes);
}

TtsCustomLexicon::Tokens TtsCustomLexicon::tokens(const Entry& entry) const {
  const std::string_view encoded = std::string_view(store_).substr(entry.offset + entry.keyBytes, entry.tokenBytes);
  Tokens result;
  for (std::size_t i = 0; i < encoded.size();) {
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(encoded[i++]);
      length |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if (byte < 0x80) break;
    }
    result.emplace_back(encoded.substr(i, length));
    i += length;
  }
  return result;
}

const TtsCustomLexicon::Entry* TtsCustomLexicon::find(std::string_view word) const {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), word,
                                      [&](const Entry& entry, std::string_view wanted) { return key(entry) < wanted; });
  return found != entries_.end() && key(*found) == word ? &*found : nullptr;
}

const TtsCustomLexicon::Entry* TtsCustomLexicon::findDerived(std::string_view derived, Form form) const {
  if (const Entry* own = find(derived); own != nullptr && isOwnForm(*own, form)) return own;
  const auto& keys = derivedKeys(form);
  const auto found = std::lower_bound(keys.begin(), keys.end(), derived,
                                      [&](const DerivedKey& entry, std::string_view wanted) { return key(entry) < wanted; });
  return found != keys.end() && key(*found) == derived ? &entries_[found->entry] : nullptr;
}

const std::vector<TtsCustomLexicon::DerivedKey>& TtsCustomLexicon::derivedKeys(Form form) const {
  return form == Form::lowercase ? lowercaseKeys_ : normalizedKeys_;
}

bool TtsCustomLexicon::isOwnForm(const Entry& entry, Form form) {
  return (form == Form::lowercase ? entry.isLowercase : entry.isNormalized) != 0;
}

std::string TtsCustomLexicon::normalizeForLookup(std::string_view word) {
  const std::string lowered = unicode::lowercased(word);
  std::string out;
  for (const auto character : unicode::characters(lowered)) {
    const auto first = unicode::decodeScalar(character, 0);
    if (first.length == character.size() &&
        std::find(apostropheCharacters.begin(), apostropheCharacters.end(), first.scalar) !=
            apostropheCharacters.end()) {
      out += '\'';
      continue;
    }
    unicode::allScalars(character, [&](char32_t c) {
      if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c) || c == U'\'') {
        unicode::appendUtf8(out, c);
      }
      return true;
    });
  }
  return unicode::nfc(out);
}

TtsCustomLexicon::Tokens TtsCustomLexicon::parsePhonemes(std::string_view phonemes) {
  Tokens tokens;
  forEachPhonemeToken(phonemes, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

}  // namespace sonmark
