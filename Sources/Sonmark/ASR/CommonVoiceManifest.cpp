/*
 * Turns one tab-separated split file of a speech dataset into samples with an id, an audio path
 * and a transcript. loadSamples lets findManifest pick the file and hands it to parseManifest,
 * which reads the whole text, splits it into lines and fields and builds one sample per usable
 * row. readUTF8File checks the encoding once, and codePointAt relies on that when the file's text
 * is walked. No state is kept between calls, and a file that yields no sample is an error, not an
 * empty list.
 */
#include "Sonmark/ASR/CommonVoiceManifest.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// Decodes one UTF-8 code point at `i`; the text has been validated.
char32_t codePointAt(std::string_view text, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  // The lead byte gives the length, and 0x7F >> length masks off its marker bits. For E2 80 A8 the
  // length is 3 and the mask 0x0F, so the code goes 0x2, 0x80, 0x2028.
  length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t code = c & (0x7F >> length);
  for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return code;
}

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlankOrNewline(char32_t c) {
  return c == ' ' || c == '\t' || isNewline(c) || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length;
    if (!isBlankOrNewline(codePointAt(text, begin, length))) break;
    begin += length;
  }
  // end moves only past a non-blank character, so blanks inside the text stay and trailing ones
  // fall away. An all-blank text gives an empty string.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t length;
    const bool blank = isBlankOrNewline(codePointAt(text, i, length));
    i += length;
    if (!blank) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lowercased(const std::string& text) {
  std::string out;
  // The root locale keeps the result the same whatever the machine's language; under Turkish rules
  // the "I" of "VARIANT" would become a dotless i and the column would not be found.
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The mark is not among the blanks trimmed removes, so without this a first header cell of mark
// plus "path" would not match its column.
std::string withoutByteOrderMarks(std::string text) {
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  for (std::size_t at; (at = text.find(kBOM)) != std::string::npos;) text.erase(at, kBOM.size());
  return text;
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    char32_t code = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values above
    // 0x10FFFF are refused as well.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string readUTF8File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the message is built, since the string work could change errno.
    const int code = errno;
    throw PlatformException(PlatformError{"SonmarkFileErrorDomain", code,
                                          "The file \"" + path.filename().string() +
                                              "\" couldn't be opened: " + std::strerror(code) + "."});
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw PlatformException(PlatformError{"SonmarkFileErrorDomain", EIO,
                                          "The file \"" + path.filename().string() +
                                              "\" couldn't be read."});
  }
  if (!isValidUTF8(text)) {
    throw PlatformException(PlatformError{"SonmarkFileErrorDomain", EILSEQ,
                                          "The file \"" + path.filename().string() +
                                              "\" couldn't be read as UTF-8 text."});
  }
  return text;
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const bool breakHere = isNewline(codePointAt(text, i, length));
    // A break found at start ends an empty line, which is dropped. In CRLF the CR closes the line
    // and the LF then finds i equal to start, so no extra line appears.
    if (breakHere) {
      if (i > start) lines.emplace_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (text.size() > start) lines.emplace_back(text.substr(start));
  return lines;
}

// Order is preference, and the names must be lower case because firstColumn lowercases only the
// header side.
const std::vector<std::string> kPathColumns = {"path", "audio", "audio_path"};
const std::vector<std::string> kTranscriptColumns = {"sentence", "text", "transcript",
                                                     "transcription"};
const std::vector<std::string> kVariantColumns = {"variant", "locale", "accent", "accents"};

}  // namespace

std::vector<CommonVoiceSample> CommonVoiceManifest::loadSamples(
    const fs::path& datasetDirectory, const std::string& split,
    const std::optional<std::string>& language, const std::optional<std::string>& variant) {
  return parseManifest(findManifest(datasetDirectory, split, language), variant);
}

// Tries the dataset folder, then its language folder, and scans the tree only when neither holds
// the file.
fs::path CommonVoiceManifest::findManifest(const fs::path& datasetDirectory,
                                           const std::string& split,
                                           const std::optional<std::string>& language) {
  const std::string fileName = split + ".tsv";
  const bool hasLanguage = language && !language->empty();
  std::vector<fs::path> candidates = {datasetDirectory / fileName};
  if (hasLanguage) candidates.push_back(datasetDirectory / *language / fileName);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }

  std::vector<fs::path> found;
  std::error_code ec;
  // A folder that cannot be opened at the start throws; an error later ends the scan, and the
  // choice is made from what was found until then.
  fs::recursive_directory_iterator it(datasetDirectory, fs::directory_options::none, ec);
  if (ec) {
    throw ASRError::processingFailed("Unable to scan Common Voice directory: " +
                                     datasetDirectory.string());
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      // Skipping a hidden entry is not enough: without this call the walk would still go down into
      // a hidden folder.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (name == fileName) found.push_back(it->path());
  }

  // The shortest path text wins: /d/en/test.tsv with 14 characters beats /d/old/en/test.tsv with
  // 18. The stable sort keeps scan order between equals.
  const auto byLength = [](const fs::path& a, const fs::path& b) {
    return a.string().size() < b.string().size();
  };
  if (hasLanguage) {
    std::vector<fs::path> inLanguage;
    for (const auto& path : found) {
      for (const auto& component : path) {
        if (component.string() == *language) {
          inLanguage.push_back(path);
          break;
        }
      }
    }
    std::stable_sort(inLanguage.begin(), inLanguage.end(), byLength);
    if (!inLanguage.empty()) return inLanguage.front();
  }
  // Without a language, or when no path holds it as a whole component, the shortest match of the
  // whole tree is taken, even one from another language's folder.
  std::stable_sort(found.begin(), found.end(), byLength);
  if (found.empty()) {
    throw ASRError::processingFailed("No Common Voice " + fileName + " found under " +
                                     datasetDirectory.string());
  }
  return found.front();
}

std::vector<CommonVoiceSample> CommonVoiceManifest::parseManifest(
    const fs::path& manifest, const std::optional<std::string>& variant) {
  const std::string text = readUTF8File(manifest);
  const auto lines = nonEmptyLines(text);
  if (lines.empty()) {
    throw ASRError::processingFailed("Common Voice manifest is empty: " + manifest.string());
  }

  std::vector<std::string> header;
  for (const auto& field : splitTSVLine(lines.front())) {
    header.push_back(withoutByteOrderMarks(trimmed(field)));
  }
  const auto pathColumn = firstColumn(kPathColumns, header);
  if (!pathColumn) {
    throw ASRError::processingFailed("Common Voice manifest missing path column: " +
                                     manifest.string());
  }
  const auto textColumn = firstColumn(kTranscriptColumns, header);
  if (!textColumn) {
    throw ASRError::processingFailed("Common Voice manifest missing sentence/text column: " +
                                     manifest.string());
  }
  // Several of these columns can be present, and a row is kept when any of them contains the
  // filter. With none present a filter drops every row, and the call ends in the error for no
  // usable samples.
  std::vector<std::size_t> variantColumns;
  for (const auto& name : kVariantColumns) {
    if (auto column = firstColumn({name}, header)) variantColumns.push_back(*column);
  }
  // A blank variant becomes an empty filter and switches filtering off.
  const std::string filter = variant ? lowercased(trimmed(*variant)) : std::string();
  const bool filtering = !filter.empty();

  std::vector<CommonVoiceSample> samples;
  for (std::size_t row = 1; row < lines.size(); ++row) {
    auto fields = splitTSVLine(lines[row]);
    // Short rows are padded with empty fields so that the header's column numbers stay in range;
    // fields beyond the header are never read.
    if (fields.size() < header.size()) fields.resize(header.size());
    const std::string path = trimmed(fields[*pathColumn]);
    const std::string transcript = trimmed(fields[*textColumn]);
    if (path.empty() || transcript.empty()) continue;
    if (filtering) {
      const bool kept = std::any_of(variantColumns.begin(), variantColumns.end(), [&](std::size_t c) {
        return lowercased(fields[c]).find(filter) != std::string::npos;
      });
      if (!kept) continue;
    }
    std::map<std::string, std::string> metadata;
    // Values go in untrimmed, unlike path and transcript, and when two columns share a name the
    // later one wins.
    for (std::size_t c = 0; c < header.size(); ++c) metadata[header[c]] = fields[c];

    std::string sampleId = fs::path(path).filename().stem().string();
    // The stem is empty when the path ends in a slash. row counts non-empty lines after the
    // header, skipped rows included, so the fallback ids differ from one another.
    if (sampleId.empty()) sampleId = "common_voice_" + std::to_string(row);
    samples.emplace_back(std::move(sampleId), resolveAudioURL(path, manifest), transcript, path,
                         std::move(metadata));
  }
  if (samples.empty()) {
    throw ASRError::processingFailed("Common Voice manifest has no usable samples: " +
                                     manifest.string());
  }
  return samples;
}

fs::path CommonVoiceManifest::resolveAudioURL(const std::string& path, const fs::path& manifestURL) {
  if (!path.empty() && path.front() == '/') return fs::path(path);
  const fs::path base = manifestURL.parent_path();
  if (path.find('/') != std::string::npos) return base / path;
  const fs::path inClips = base / "clips" / path;
  std::error_code ec;
  if (fs::exists(inClips, ec)) return inClips;
  return base / path;
}

// A line with n tabs gives n + 1 fields. Two tabs in a row yield an empty field, which keeps later
// columns aligned, and quotes have no special meaning.
std::vector<std::string> CommonVoiceManifest::splitTSVLine(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::optional<std::size_t> CommonVoiceManifest::firstColumn(const std::vector<std::string>& names,
                                                            const std::vector<std::string>& header) {
  // The outer loop runs over names, so preference beats position: with a header of "text" then
  // "sentence", the transcript column is index 1.
  for (const auto& name : names) {
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (lowercased(header[c]) == name) return c;
    }
  }
  return std::nullopt;
}

}  // namespace sonmark
