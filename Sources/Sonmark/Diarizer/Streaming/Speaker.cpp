/*
 * Maintains a speaker's voice profile: a main embedding, the raw embeddings it is averaged from,
 * and running totals of duration and updates. New speech enters through updateMainEmbedding(),
 * which stores a raw embedding, has the average rebuilt and then blends the new voice in. Adding,
 * removing and merging raw embeddings all end in recalculateMainEmbedding(), so the main embedding
 * follows the list. The JSON functions restore embeddings exactly as stored, bypassing the
 * normalisation that the ordinary constructors apply.
 */
#include "Sonmark/Diarizer/Streaming/Speaker.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "Sonmark/Foundation/VDSPOperations.h"

namespace sonmark {

namespace {

constexpr std::size_t kRawCap = Speaker::maxRawEmbeddings;

// Embeddings whose energy is this small carry no voice.
bool accepted(std::span<const float> embedding) {
  // The sum of squares must exceed 0.01, a length above 0.1. For 256 equal values, 0.006 gives
  // about 0.0092 and is refused, while 0.007 gives about 0.0125 and passes. An empty embedding
  // sums to 0 and is refused, as is one containing NaN, since the comparison is then false.
  float sum = 0;
  for (float v : embedding) sum += v * v;
  return sum > 0.01f;
}

std::vector<float> normalized(std::span<const float> embedding) { return VDSPOperations::l2Normalize(embedding); }

// Raises the same exception type and id that nlohmann uses for its own type mismatches, so callers
// can handle both in one catch.
[[noreturn]] void mistyped(const nlohmann::json& value, const char* wanted) {
  throw nlohmann::json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(),
                                           nullptr);
}

// Numbers only: nlohmann would read true as 1.
float floatFrom(const nlohmann::json& value) {
  if (!value.is_number()) mistyped(value, "number");
  return value.get<float>();
}

int64_t integerFrom(const nlohmann::json& value) {
  // A number written as 3.0 is a float to nlohmann and is refused here.
  if (!value.is_number_integer()) mistyped(value, "integer");
  return value.get<int64_t>();
}

std::vector<float> floatsFrom(const nlohmann::json& value) {
  if (!value.is_array()) mistyped(value, "array");
  std::vector<float> values;
  values.reserve(value.size());
  for (const auto& element : value) values.push_back(floatFrom(element));
  return values;
}

// A value that is not a string already throws inside get; a string that does not parse gets the
// same exception type.
UUID uuidFrom(const nlohmann::json& value) {
  const auto text = value.get<std::string>();
  if (auto uuid = UUID::parse(text)) return *uuid;
  throw nlohmann::json::type_error::create(302, "\"" + text + "\" is not a UUID", nullptr);
}

}  // namespace

// Reads an optional sign followed by ASCII digits and nothing else: "+7" and "007" both give 7,
// while "-", "" and "7a" give no number.
std::optional<int64_t> numericSpeakerId(std::string_view id) {
  std::string_view digits = id;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The sign is removed first because from_chars does not accept a leading plus. The digit check
  // also rejects a second sign.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits too.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside the int64_t range ends here as no number, for example "9223372036854775808",
  // although the same digits with a minus sign fit.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Raw embeddings

RawEmbedding::RawEmbedding(UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp)
    : segmentId(segmentId), embedding(normalized(embedding)), timestamp(timestamp) {}

// The Stored tag selects this constructor for decoding: the values are kept untouched, so loading
// a saved embedding does not normalise it again.
RawEmbedding::RawEmbedding(Stored, UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp)
    : segmentId(segmentId), embedding(std::move(embedding)), timestamp(timestamp) {}

nlohmann::ordered_json RawEmbedding::toJson(json::DateStrategy dates) const {
  nlohmann::ordered_json object;
  object["segmentId"] = segmentId.uuidString();
  object["embedding"] = nlohmann::ordered_json::array();
  for (float v : embedding) object["embedding"].push_back(nlohmann::ordered_json(json::floatValue(v)));
  object["timestamp"] = json::dateValue(timestamp, dates);
  return object;
}

RawEmbedding RawEmbedding::fromJson(const nlohmann::json& json, json::DateStrategy dates) {
  return RawEmbedding(Stored{}, uuidFrom(json.at("segmentId")), floatsFrom(json.at("embedding")),
                      json::dateFrom(json.at("timestamp"), dates));
}

// Snapshots

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

// Profiles

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, std::vector<float> currentEmbedding,
                 float duration, std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                 bool isPermanent)
    : id(id ? std::move(*id) : UUID::random().uuidString()),
      name(name ? std::move(*name) : this->id),
      currentEmbedding(normalized(currentEmbedding)),
      duration(duration),
      isPermanent(isPermanent) {
  // One clock reading serves both defaults, so a new profile starts with equal creation and update
  // times.
  const SpeakerDate now = std::chrono::system_clock::now();
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding, const UUID& segmentId,
                                  float alpha) {
  // A refused embedding changes nothing at all: duration, update count and timestamp stay as they
  // were.
  if (!accepted(embedding)) return;
  const std::vector<float> n = normalized(embedding);
  // This must come before the blend: it resets currentEmbedding to the average of the raw list,
  // and the blend below works on that average.
  addRawEmbedding(RawEmbedding(segmentId, n, std::chrono::system_clock::now()));
  if (currentEmbedding.size() == n.size()) {
    // A higher alpha keeps more of the average: with alpha 0.9, a component of 0.6 and a new value
    // of 0.8 give 0.62. The result is normalised again because a blend of two unit vectors is
    // usually shorter than 1.
    for (std::size_t i = 0; i < n.size(); ++i) currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * n[i];
    currentEmbedding = normalized(currentEmbedding);
  }
  duration += segmentDuration;
  updatedAt = std::chrono::system_clock::now();
  updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& embedding) {
  if (!accepted(embedding.embedding)) return;
  // Makes room before appending by dropping the entry at the front of the list.
  if (rawEmbeddings.size() >= kRawCap) rawEmbeddings.erase(rawEmbeddings.begin());
  rawEmbeddings.push_back(embedding);
  recalculateMainEmbedding();
}

// Removes the first entry with this segment id; later ones with the same id stay. Taking out the
// last remaining entry leaves the main embedding at its previous value, because there is nothing
// to average.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
  auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                            [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
  if (found == rawEmbeddings.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  RawEmbedding removed = *found;
  rawEmbeddings.erase(found);
  recalculateMainEmbedding();
  return removed;
}

void Speaker::recalculateMainEmbedding() {
  if (rawEmbeddings.empty()) return;
  // The first entry fixes the dimension, and entries of another size are left out of the average.
  // That first entry always matches itself, so the divisor below is at least 1.
  const std::size_t dimension = rawEmbeddings.front().embedding.size();
  if (dimension == 0) return;
  std::vector<float> sum(dimension, 0.0f);
  std::size_t counted = 0;
  for (const auto& raw : rawEmbeddings) {
    if (raw.embedding.size() != dimension) continue;
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += raw.embedding[i];
    ++counted;
  }
  for (float& v : sum) v /= static_cast<float>(counted);
  // The average of {1, 0} and {0, 1} is {0.5, 0.5}, which becomes about {0.71, 0.71} at unit
  // length.
  currentEmbedding = normalized(sum);
  updatedAt = std::chrono::system_clock::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> combined = rawEmbeddings;
  combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  // Over the cap, the newest entries by timestamp survive, whichever speaker they came from. On
  // equal timestamps this speaker's entries win, because they were placed first and the sort is
  // stable.
  if (combined.size() > kRawCap) {
    std::stable_sort(combined.begin(), combined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(kRawCap), combined.end());
  }
  rawEmbeddings = std::move(combined);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  // Set here as well because recalculateMainEmbedding() returns early, without a timestamp, when
  // neither speaker has raw embeddings.
  updatedAt = std::chrono::system_clock::now();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const {
  const auto numeric = numericSpeakerId(id);
  // A numeric id passes through with its sign. Other ids are hashed, with the mask clearing the
  // top bit so that the result is not negative. std::hash is only guaranteed to repeat within one
  // run of the program, so such a number should not be stored.
  const int64_t sendableId =
      numeric ? *numeric
              : static_cast<int64_t>(std::hash<std::string>{}(id) &
                                     static_cast<std::size_t>(std::numeric_limits<int64_t>::max()));
  return SendableSpeaker{sendableId, name, duration, currentEmbedding, createdAt, updatedAt};
}

// The keys written here are the ones fromJson() demands through at(), which throws on a missing
// key, so the two must change together.
nlohmann::ordered_json Speaker::toJson(json::DateStrategy dates) const {
  nlohmann::ordered_json object;
  object["id"] = id;
  object["name"] = name;
  object["currentEmbedding"] = nlohmann::ordered_json::array();
  for (float v : currentEmbedding) object["currentEmbedding"].push_back(nlohmann::ordered_json(json::floatValue(v)));
  object["duration"] = json::floatValue(duration);
  object["createdAt"] = json::dateValue(createdAt, dates);
  object["updatedAt"] = json::dateValue(updatedAt, dates);
  object["updateCount"] = updateCount;
  object["rawEmbeddings"] = nlohmann::ordered_json::array();
  for (const auto& raw : rawEmbeddings) object["rawEmbeddings"].push_back(raw.toJson(dates));
  object["isPermanent"] = isPermanent;
  return object;
}

std::shared_ptr<Speaker> Speaker::fromJson(const nlohmann::json& json, json::DateStrategy dates) {
  // Read everything before building, so a bad key leaves nothing half made.
  auto id = json.at("id").get<std::string>();
  auto name = json.at("name").get<std::string>();
  auto embedding = floatsFrom(json.at("currentEmbedding"));
  const float duration = floatFrom(json.at("duration"));
  const SpeakerDate createdAt = json::dateFrom(json.at("createdAt"), dates);
  const SpeakerDate updatedAt = json::dateFrom(json.at("updatedAt"), dates);
  const int64_t updateCount = integerFrom(json.at("updateCount"));
  const auto& rawEntries = json.at("rawEmbeddings");
  // Without this check a null would loop zero times and pass as an empty list.
  if (!rawEntries.is_array()) mistyped(rawEntries, "array");
  std::vector<RawEmbedding> raw;
  for (const auto& entry : rawEntries) raw.push_back(RawEmbedding::fromJson(entry, dates));
  const bool isPermanent = json.at("isPermanent").get<bool>();

  // The empty embedding is a placeholder: the constructor would normalise the stored one.
  auto speaker = std::make_shared<Speaker>(std::move(id), std::move(name), std::vector<float>{}, duration, createdAt,
                                           updatedAt, isPermanent);
  speaker->currentEmbedding = std::move(embedding);  // as stored, not normalised
  speaker->updateCount = updateCount;
  // Assigned directly, since addRawEmbedding() would drop quiet entries, recompute the main
  // embedding and overwrite the stored updatedAt.
  speaker->rawEmbeddings = std::move(raw);
  return speaker;
}

}  // namespace sonmark
