/*
 * Reads a bundle's JSON metadata into plain structures and checks it against the model
 * description. Text goes through a size limit, a nesting limit and then typed readers that carry
 * the path of the current value, so an error names the exact key. Malformed content surfaces as
 * BundleError with the file name in front, while absent or null keys mostly become empty values.
 * The cross-check then compares one function's features with the description, which it takes as
 * the truth.
 */
#include "Sonmark/Platform/CoreML/BundleMetadata.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <limits>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILProgram.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark::coreml {

namespace {

using Json = nlohmann::ordered_json;

// Far above the few kilobytes a compiler writes, even with a histogram of every op.
constexpr std::size_t kMaximumMetadataSize = std::size_t{16} << 20;

// Holds just the file name for error texts; the document is passed from method to method. Path
// arguments are either empty or end in a dot where a key is appended, giving texts such as
// "functions[0].name is null".
class MetadataParser {
 public:
  explicit MetadataParser(std::string_view fileName) : fileName_(fileName) {}

  // Marked noreturn, so methods that return a value may end in a call to it without a return
  // statement.
  [[noreturn]] void fail(const std::string& cause) const { throw BundleError(fileName_ + ": " + cause); }

  static std::string quoted(const Json& value) { return value.dump(); }

  // nlohmann's text without its "[json.exception.parse_error.101] " tag.
  static std::string cause(const Json::exception& error) {
    const std::string text = error.what();
    // The search runs backwards from the first space, so it finds the bracket closing the tag and
    // not a "] " later in the message.
    const std::size_t tag = text.rfind("] ", text.find(' '));
    return text.starts_with("[json.exception.") && tag != std::string::npos ? text.substr(tag + 2) : text;
  }

  // Text is quoted through dump, which escapes control characters and keeps the error on one line.
  // Numbers come last because every other JSON kind has been ruled out by then.
  static std::string kindOf(const Json& value) {
    if (value.is_string()) return "the text " + quoted(value);
    if (value.is_object()) return "an object";
    if (value.is_array()) return "an array";
    if (value.is_boolean()) return quoted(value);
    if (value.is_null()) return "null";
    return "the number " + quoted(value);
  }

  // An absent or null key reads as empty text.
  std::string text(const Json& object, const char* key, const std::string& path) const {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    if (!found->is_string()) fail(path + key + " is " + kindOf(*found) + ", expected text");
    return found->get<std::string>();
  }

  // Numbers are written as text ("9"); a plain JSON number is taken as well.
  int64_t integer(const Json& value, const std::string& where) const {
    // Unsigned values come first because is_number_integer is true for them too.
    // 9223372036854775808 is one above the int64_t range, so it falls through to the failure
    // instead of wrapping to a negative number.
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return value.get<int64_t>();
      }
    } else if (value.is_number_integer()) {
      return value.get<int64_t>();
    } else if (value.is_string()) {
      const std::string& digits = value.get_ref<const std::string&>();
      int64_t number = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // The whole text must be used up, so "9" is accepted while "9a", "9 " and "9.5" are refused,
      // as are values out of range.
      if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return number;
    }
    fail(where + " is " + kindOf(value) + ", expected a whole number");
  }

  // Keeps absence apart from zero: a missing or null key gives nothing, while "0" gives 0.
  std::optional<int64_t> integer(const Json& object, const char* key, const std::string& path) const {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return integer(*found, path + key);
  }

  // "0" and "1"; JSON booleans and the numbers 0 and 1 as well.
  bool flag(const Json& object, const char* key, const std::string& path) const {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return false;
    if (found->is_boolean()) return found->get<bool>();
    // Comparing JSON values of unrelated kinds gives false rather than throwing, so text and
    // numbers can be tried in turn without checking the kind first.
    if (*found == "0" || *found == 0) return false;
    if (*found == "1" || *found == 1) return true;
    fail(path + key + " is " + kindOf(*found) + ", expected \"0\" or \"1\"");
  }

  // Looks up a nested array or object, with the type test passed in as a member function pointer
  // such as &Json::is_array. The result points into the document and must not outlive it; null
  // means that the key is absent or null, while a wrong kind throws.
  const Json* member(const Json& object, const char* key, const std::string& path, bool (Json::*kind)() const noexcept,
                     const char* expected) const {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    if (!((*found).*kind)()) fail(path + key + " is " + kindOf(*found) + ", expected " + expected);
    return &*found;
  }

  // Integers separated by commas, as in "1, 10" or "-1"; the cursor stops at the first other
  // character.
  static bool integers(std::string_view text, std::size_t& cursor, std::vector<int64_t>& values) {
    const auto skipSpaces = [&] {
      while (cursor < text.size() && text[cursor] == ' ') ++cursor;
    };
    skipSpaces();
    // An empty list succeeds with the cursor on the bracket, which is left for the caller to
    // consume.
    if (cursor < text.size() && text[cursor] == ']') return true;
    for (;;) {
      skipSpaces();
      int64_t value = 0;
      // from_chars does not skip spaces itself, hence the skip before it. It also fails on a
      // bracket, so a trailing comma as in "[1, ]" is refused.
      const auto [end, error] = std::from_chars(text.data() + cursor, text.data() + text.size(), value);
      if (error != std::errc()) return false;
      values.push_back(value);
      cursor = static_cast<std::size_t>(end - text.data());
      skipSpaces();
      if (cursor >= text.size() || text[cursor] != ',') return true;
      ++cursor;
    }
  }

  // On a mismatch the cursor has moved past spaces but not past the other character, so a caller
  // can test for one character and then try another.
  static bool expect(std::string_view text, std::size_t& cursor, char wanted) {
    while (cursor < text.size() && text[cursor] == ' ') ++cursor;
    if (cursor >= text.size() || text[cursor] != wanted) return false;
    ++cursor;
    return true;
  }

  // "[1, 10]"; "[]" and "" for no shape.
  std::vector<int64_t> shape(const std::string& text, const std::string& where) const {
    std::vector<int64_t> sizes;
    if (text.empty()) return sizes;
    std::size_t cursor = 0;
    // Nothing may follow the closing bracket, not even a space. For "[1, 10]" the cursor ends at
    // 7, the length of the text.
    if (!expect(text, cursor, '[') || !integers(text, cursor, sizes) || !expect(text, cursor, ']') ||
        cursor != text.size()) {
      fail(where + " is \"" + text + "\", expected a shape such as \"[1, 10]\"");
    }
    return sizes;
  }

  // "[[1, 1], [1, 3000]]"; "[]" and "" for none.
  std::vector<SizeRange> shapeRange(const std::string& text, const std::string& where) const {
    std::vector<SizeRange> ranges;
    if (text.empty()) return ranges;
    const auto malformed = [&] {
      fail(where + " is \"" + text + "\", expected ranges such as \"[[1, 1], [1, 3000]]\"");
    };
    std::size_t cursor = 0;
    if (!expect(text, cursor, '[')) malformed();
    // A bracket closing right away means no ranges. Otherwise each turn reads one pair: "[[1, 1],
    // [1, 3000]]" yields {1, 1}, sees the comma, yields {1, 3000} and stops at the outer bracket.
    if (!expect(text, cursor, ']')) {
      for (;;) {
        std::vector<int64_t> bounds;
        if (!expect(text, cursor, '[') || !integers(text, cursor, bounds) || bounds.size() != 2 ||
            !expect(text, cursor, ']')) {
          malformed();
        }
        ranges.push_back({bounds[0], bounds[1]});
        if (expect(text, cursor, ']')) break;
        if (!expect(text, cursor, ',')) malformed();
      }
    }
    if (cursor != text.size()) malformed();
    return ranges;
  }

  // The name is the one required key, since the cross-check matches features by it. Other absent
  // keys read as empty text, false or an empty list.
  MetadataFeature feature(const Json& entry, const std::string& path) const {
    if (!entry.is_object()) fail(path + " is " + kindOf(entry) + ", expected an object");
    const std::string prefix = path + ".";
    MetadataFeature feature;
    feature.name = text(entry, "name", prefix);
    if (feature.name.empty()) fail(path + " has no name");
    feature.type = text(entry, "type", prefix);
    feature.dataType = text(entry, "dataType", prefix);
    feature.shape = shape(text(entry, "shape", prefix), prefix + "shape");
    feature.formattedType = text(entry, "formattedType", prefix);
    feature.isOptional = flag(entry, "isOptional", prefix);
    feature.hasShapeFlexibility = flag(entry, "hasShapeFlexibility", prefix);
    feature.shapeFlexibility = text(entry, "shapeFlexibility", prefix);
    feature.shapeRange = shapeRange(text(entry, "shapeRange", prefix), prefix + "shapeRange");
    feature.shortDescription = text(entry, "shortDescription", prefix);
    return feature;
  }

  // Keeps the order of the file, which matters because the cross-check compares features position
  // by position.
  std::vector<MetadataFeature> schema(const Json& object, const char* key, const std::string& path) const {
    std::vector<MetadataFeature> features;
    const Json* entries = member(object, key, path, &Json::is_array, "an array");
    if (entries == nullptr) return features;
    for (std::size_t i = 0; i < entries->size(); ++i) {
      features.push_back(feature((*entries)[i], path + key + "[" + std::to_string(i) + "]"));
    }
    return features;
  }

  // Counts stay in the order of the file because ordered_json keeps its keys in insertion order. A
  // count may be text or a number, but a negative one is refused.
  OperationHistogram histogram(const Json& object, const std::string& path) const {
    OperationHistogram counts;
    const char* key = "mlProgramOperationTypeHistogram";
    const Json* entries = member(object, key, path, &Json::is_object, "an object");
    if (entries == nullptr) return counts;
    for (const auto& [name, value] : entries->items()) {
      // Dumping the name quotes and escapes it, so an odd key still reads clearly inside the path.
      const std::string where = path + key + "[" + Json(name).dump() + "]";
      const int64_t count = integer(value, where);
      if (count < 0) fail(where + " is " + std::to_string(count) + ", expected a count");
      counts.emplace_back(name, count);
    }
    return counts;
  }

  std::vector<std::pair<std::string, std::string>> textMap(const Json& object, const char* key) const {
    std::vector<std::pair<std::string, std::string>> entries;
    const Json* map = member(object, key, "", &Json::is_object, "an object");
    if (map == nullptr) return entries;
    for (const auto& [name, value] : map->items()) {
      if (!value.is_string()) {
        fail(std::string(key) + "[" + Json(name).dump() + "] is " + kindOf(value) + ", expected text");
      }
      entries.emplace_back(name, value.get<std::string>());
    }
    return entries;
  }

  // Parsing and reading have separate handlers, so the error tells broken JSON from valid JSON
  // with unusable content.
  BundleMetadata parse(std::string_view text) const {
    Json document;
    try {
      // Nesting is capped while parsing, before a hostile file can build a deep tree.
      const Json::parser_callback_t depthCap = [this](int depth, Json::parse_event_t, Json&) {
        // This throws a BundleError out of the parser. The handler below catches Json::exception
        // alone, so the message arrives without the "not valid JSON" prefix.
        if (depth > kMaximumNesting) fail("nested deeper than " + std::to_string(kMaximumNesting) + " levels");
        return true;
      };
      document = Json::parse(text.begin(), text.end(), depthCap);
    } catch (const Json::exception& error) {
      fail("not valid JSON: " + cause(error));
    }
    // Emptiness is tested before the index, because indexing a mutable JSON array past its end
    // would append a null element. The first element is the one that gets read.
    if (!document.is_array() || document.empty() || !document[0].is_object()) {
      fail("expected an array holding one object");
    }
    try {
      return model(document[0]);
    } catch (const Json::exception& error) {
      fail("cannot be read: " + cause(error));
    }
  }

  // Keys not named here are ignored. Values are read in a fixed order, so with several bad keys
  // the first one in this order is reported.
  BundleMetadata model(const Json& object) const {
    BundleMetadata metadata;
    metadata.metadataOutputVersion = this->text(object, "metadataOutputVersion", "");
    if (const Json* type = member(object, "modelType", "", &Json::is_object, "an object")) {
      metadata.modelTypeName = this->text(*type, "name", "modelType.");
    }
    metadata.specificationVersion = integer(object, "specificationVersion", "");
    metadata.computePrecision = this->text(object, "computePrecision", "");
    metadata.storagePrecision = this->text(object, "storagePrecision", "");
    metadata.generatedClassName = this->text(object, "generatedClassName", "");
    metadata.method = this->text(object, "method", "");
    metadata.isUpdatable = flag(object, "isUpdatable", "");
    metadata.availability = textMap(object, "availability");
    metadata.userDefinedMetadata = textMap(object, "userDefinedMetadata");
    metadata.inputs = schema(object, "inputSchema", "");
    metadata.outputs = schema(object, "outputSchema", "");
    metadata.states = schema(object, "stateSchema", "");
    metadata.operationHistogram = histogram(object, "");
    // Without this key the list stays empty, and BundleMetadata::function then answers from the
    // top-level schemas.
    if (const Json* functions = member(object, "functions", "", &Json::is_array, "an array")) {
      for (std::size_t i = 0; i < functions->size(); ++i) {
        const Json& entry = (*functions)[i];
        const std::string path = "functions[" + std::to_string(i) + "]";
        if (!entry.is_object()) fail(path + " is " + kindOf(entry) + ", expected an object");
        MetadataFunction function;
        function.name = this->text(entry, "name", path + ".");
        if (function.name.empty()) fail(path + " has no name");
        function.inputs = schema(entry, "inputSchema", path + ".");
        function.outputs = schema(entry, "outputSchema", path + ".");
        function.states = schema(entry, "stateSchema", path + ".");
        function.operationHistogram = histogram(entry, path + ".");
        metadata.functions.push_back(std::move(function));
      }
    }
    metadata.defaultFunctionName = this->text(object, "defaultFunctionName", "");
    return metadata;
  }

 private:
  std::string fileName_;
};

[[noreturn]] void fail(std::string_view fileName, const std::string& cause) {
  throw BundleError(std::string(fileName) + ": " + cause);
}

// A template because the mismatch message prints both description features and metadata features.
// The result looks like "(audio, length)", or "()" for none.
template <typename Feature>
std::string nameList(const std::vector<Feature>& features) {
  std::string text = "(";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0) text += ", ";
    text += features[i].name;
  }
  return text + ")";
}

}  // namespace

// Returns a copy, either of a listed function or of one put together from the top-level fields.
// Nothing is returned when the name is unknown.
std::optional<MetadataFunction> BundleMetadata::function(std::string_view name) const {
  const auto own = [this] {
    return MetadataFunction{defaultFunctionName, inputs, outputs, states, operationHistogram};
  };
  if (functions.empty()) {
    // With no function list, the top-level schemas answer to an empty name or to the default name
    // and to no other.
    if (!name.empty() && name != defaultFunctionName) return std::nullopt;
    return own();
  }
  // An empty name stands for the default function. If no default is named either, the top-level
  // schemas are used even though functions are listed.
  const std::string_view wanted = name.empty() ? std::string_view(defaultFunctionName) : name;
  if (wanted.empty()) return own();
  for (const auto& candidate : functions) {
    if (candidate.name == wanted) return candidate;
  }
  return std::nullopt;
}

BundleMetadata parseBundleMetadata(std::string_view text, std::string_view fileName) {
  return MetadataParser(fileName).parse(text);
}

BundleMetadata readBundleMetadata(const std::filesystem::path& file, std::string_view fileName) {
  std::string text;
  try {
    // The limit of 16,777,216 bytes is handed to the reader, whose own error type is turned into
    // BundleError so that callers see the same type as for malformed content.
    text = readModelFile(file, kMaximumMetadataSize);
  } catch (const ModelFileError& error) {
    throw BundleError(std::string(fileName) + ": " + error.what());
  }
  return parseBundleMetadata(text, fileName);
}

// Returns quietly when both sides agree and throws BundleError at the first difference. Shapes,
// optional flags and histograms are not compared.
void crossCheck(const ModelDescription& description, const BundleMetadata& metadata, std::string_view function,
                std::string_view fileName) {
  std::string functionText = "'";
  functionText.append(function).append("'");
  const auto described = description.function(function);
  if (!described)
    fail(fileName, "cannot be checked against function " + functionText + ", which the description lacks");
  const auto listed = metadata.function(function);
  if (!listed) fail(fileName, "lists no function " + functionText);
  // Left empty for an unnamed function, so messages then speak simply of "the inputs".
  const std::string of = described->name.empty() ? "" : " of function '" + described->name + "'";

  const auto check = [&](const char* role, const std::vector<FeatureDescription>& truth,
                         const std::vector<MetadataFeature>& written) {
    bool sameNames = truth.size() == written.size();
    // Order counts: (a, b) against (b, a) is a mismatch. The flag starts false when the lengths
    // differ, which keeps the index within both lists.
    for (std::size_t i = 0; sameNames && i < truth.size(); ++i) sameNames = truth[i].name == written[i].name;
    if (!sameNames) {
      fail(fileName, std::string("the ") + role + "s" + of + " are " + nameList(written) +
                         ", but the description has " + nameList(truth));
    }
    // Both lists have the same length here, because a mismatch has already thrown.
    for (std::size_t i = 0; i < truth.size(); ++i) {
      const FeatureDescription& feature = truth[i];
      const MetadataFeature& entry = written[i];
      const std::string subject = std::string(role) + " '" + feature.name + "'" + of;
      const char* kind = featureKindName(feature.kind);
      // Metadata may leave the type out; an empty text is skipped, not treated as a difference.
      if (!entry.type.empty() && entry.type != kind) {
        fail(fileName, subject + " is of type " + entry.type + ", but the description says " + kind);
      }
      // The element type is compared just for arrays and states; for other kinds a written data
      // type is ignored.
      const bool hasArray = feature.kind == FeatureKind::multiArray || feature.kind == FeatureKind::state;
      const char* dataType = arrayDataTypeName(feature.array.dataType);
      if (hasArray && !entry.dataType.empty() && entry.dataType != dataType) {
        fail(fileName, subject + " is " + entry.dataType + ", but the description says " + dataType);
      }
    }
  };
  check("input", described->inputs, listed->inputs);
  check("output", described->outputs, listed->outputs);
  check("state", described->states, listed->states);
}

}  // namespace sonmark::coreml
