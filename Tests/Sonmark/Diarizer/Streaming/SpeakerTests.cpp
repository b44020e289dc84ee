/*
 * Checks a single speaker record: construction, its capped list of raw embeddings, the blended
 * main embedding, merging, JSON in two date formats and the snapshot form. The main embedding
 * depends on the raw list, so the tests add, remove or merge entries and then compare the rebuilt,
 * normalised mean with values worked out by hand. Tests that need an exact list fill it directly,
 * which skips the cap and the rebuild. Exact timestamps and segment ids show which entries
 * survive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "Sonmark/Diarizer/Streaming/Speaker.h"

namespace sonmark {
namespace {

using namespace std::chrono_literals;

std::vector<float> unit(std::size_t size, std::size_t hot) {
  std::vector<float> v(size, 0.0f);
  v[hot] = 1.0f;
  return v;
}

// Gives each entry its own random segment id, so entries with equal vectors can still be told
// apart.
RawEmbedding raw(std::size_t hot, SpeakerDate at) { return RawEmbedding(UUID::random(), unit(4, hot), at); }

TEST(SpeakerTests, ConstructionFillsWhatIsAbsent) {
  // {3, 4} has length 5, so it is stored as {0.6, 0.8}. The id is generated, and the name falls
  // back to it.
  const Speaker speaker(std::nullopt, std::nullopt, {3, 4}, 2.5f);
  EXPECT_TRUE(UUID::parse(speaker.id).has_value()) << speaker.id;
  EXPECT_EQ(speaker.name, speaker.id);
  EXPECT_EQ(speaker.createdAt, speaker.updatedAt);
  EXPECT_EQ(speaker.updateCount, 1);
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  EXPECT_FLOAT_EQ(speaker.currentEmbedding[0], 0.6f);
  EXPECT_FLOAT_EQ(speaker.currentEmbedding[1], 0.8f);
  EXPECT_FALSE(speaker.isPermanent);
  // A zero vector has no length to divide by and is kept as it is, not turned into NaN.
  EXPECT_EQ(Speaker("7", "Seven", {0, 0}, 0).currentEmbedding, (std::vector<float>{0, 0}));

  // Identity is the id alone.
  const Speaker a("7", "A", {1, 0}, 1);
  const Speaker b("7", "B", {0, 1}, 9);
  EXPECT_EQ(a, b);
  // Equal objects must hash equally for unordered containers to work, so the hash has to ignore
  // name, embedding and duration just as equality does.
  EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
  EXPECT_NE(a, Speaker("8", "A", {1, 0}, 1));
}

TEST(SpeakerTests, RawEmbeddingsAreCappedAndRebuildTheMean) {
  Speaker speaker("1", std::nullopt, unit(4, 0), 0);
  const auto start = std::chrono::system_clock::now();
  std::vector<UUID> ids;
  // One entry more than the cap of 50, so the oldest, ids[0], is pushed out and ids[1] moves to
  // the front. Entries 1 to 50 remain, of which 25 are odd and 25 even, giving a plain mean of
  // {0.5, 0.5, 0, 0} before normalising.
  for (int i = 0; i < 51; ++i) {
    RawEmbedding entry = raw(static_cast<std::size_t>(i % 2), start + std::chrono::seconds(i));
    ids.push_back(entry.segmentId);
    speaker.addRawEmbedding(entry);
  }
  ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
  EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, ids[1]);
  EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, ids[50]);
  // 25 of each direction: the normalised mean lies between them.
  EXPECT_NEAR(speaker.currentEmbedding[0], 1 / std::sqrt(2.0f), 1e-5);
  EXPECT_NEAR(speaker.currentEmbedding[1], 1 / std::sqrt(2.0f), 1e-5);

  // A raw embedding is normalised when made, so only an all-zero one lacks energy.
  speaker.addRawEmbedding(RawEmbedding(UUID::random(), {0, 0, 0, 0}, start));
  EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, ids[50]);

  const auto removed = speaker.removeRawEmbedding(ids[50]);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(speaker.rawEmbeddings.size(), 49u);
  // Removing the same segment again finds nothing and returns an empty optional.
  EXPECT_FALSE(speaker.removeRawEmbedding(ids[50]).has_value());
}

TEST(SpeakerTests, UpdateMainEmbeddingBlendsWithAlpha) {
  Speaker keep("1", std::nullopt, unit(2, 0), 1);
  // The constructor leaves the raw list empty, so this entry is needed for the rebuilt mean to
  // contain the old direction. It does not raise the update count, which is why that ends at 2 and
  // not 3.
  keep.addRawEmbedding(RawEmbedding(UUID::random(), unit(2, 0), std::chrono::system_clock::now()));
  keep.updateMainEmbedding(2, std::vector<float>{0, 3}, UUID::random(), 1.0f);
  // Alpha 1: the rebuilt mean of [1, 0] and [0, 1].
  EXPECT_NEAR(keep.currentEmbedding[0], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_NEAR(keep.currentEmbedding[1], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_EQ(keep.rawEmbeddings.size(), 2u);
  EXPECT_FLOAT_EQ(keep.duration, 3);
  EXPECT_EQ(keep.updateCount, 2);

  Speaker replace("2", std::nullopt, unit(2, 0), 1);
  // Alpha is the weight of the old embedding. At 0 nothing of [1, 0] remains, and {0, 3} arrives
  // normalised as {0, 1}.
  replace.updateMainEmbedding(1, std::vector<float>{0, 3}, UUID::random(), 0.0f);
  EXPECT_NEAR(replace.currentEmbedding[0], 0, 1e-6);
  EXPECT_NEAR(replace.currentEmbedding[1], 1, 1e-6);

  // Energy of 0.01 or less changes nothing, not even the duration.
  Speaker quiet("3", std::nullopt, unit(2, 0), 1);
  const auto before = quiet.updatedAt;
  // Lets the clock move on, so that an unwanted write to updatedAt would show up as a different
  // time.
  std::this_thread::sleep_for(1ms);
  // The energy is the sum of squares, 0.0025 + 0.0025 = 0.005, which is under the limit.
  quiet.updateMainEmbedding(5, std::vector<float>{0.05f, 0.05f}, UUID::random(), 0.5f);
  quiet.updateMainEmbedding(5, std::vector<float>{0.0f, 0.0f}, UUID::random(), 0.5f);
  EXPECT_FLOAT_EQ(quiet.duration, 1);
  EXPECT_EQ(quiet.updateCount, 1);
  EXPECT_EQ(quiet.updatedAt, before);
  EXPECT_TRUE(quiet.rawEmbeddings.empty());
}

TEST(SpeakerTests, MergeKeepsTheNewestPastTheCap) {
  const auto start = std::chrono::system_clock::now();
  Speaker first("1", "One", unit(4, 0), 3, start, start, true);
  Speaker second("2", "Two", unit(4, 1), 4);
  first.updateCount = 2;
  second.updateCount = 5;
  // The two lists interleave, with even seconds 0 to 58 in the first and odd seconds 1 to 59 in
  // the second. Of the 60 entries the newest 50 must survive whichever speaker they came from, so
  // the ten at seconds 0 to 9 fall away.
  for (int i = 0; i < 30; ++i) {
    first.rawEmbeddings.push_back(raw(0, start + std::chrono::seconds(2 * i)));
    second.rawEmbeddings.push_back(raw(1, start + std::chrono::seconds(2 * i + 1)));
  }
  first.mergeWith(second, std::string("Both"));
  ASSERT_EQ(first.rawEmbeddings.size(), 50u);
  // Newest first: timestamps 59, 58, … 10.
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(first.rawEmbeddings[i].timestamp, start + std::chrono::seconds(59 - static_cast<int>(i))) << i;
  }
  // Durations add as 3 + 4 and update counts as 2 + 5. The id, creation date and permanence stay
  // those of the receiver, and the source speaker is left unchanged.
  EXPECT_FLOAT_EQ(first.duration, 7);
  EXPECT_EQ(first.updateCount, 7);
  EXPECT_EQ(first.name, "Both");
  EXPECT_EQ(first.id, "1");
  EXPECT_EQ(first.createdAt, start);
  EXPECT_TRUE(first.isPermanent);
  EXPECT_EQ(second.rawEmbeddings.size(), 30u);

  Speaker small("3", "Small", unit(4, 0), 0);
  Speaker other("4", "Other", unit(4, 1), 0);
  // Together these are 40 entries, under the cap, so no sorting takes place. The second list runs
  // oldest first on purpose: sorted newest first, index 20 would hold its last entry and not its
  // first.
  for (int i = 0; i < 20; ++i) {
    small.rawEmbeddings.push_back(raw(0, start + std::chrono::seconds(100 - i)));
    other.rawEmbeddings.push_back(raw(1, start + std::chrono::seconds(i)));
  }
  small.mergeWith(other, std::nullopt);
  ASSERT_EQ(small.rawEmbeddings.size(), 40u);
  EXPECT_EQ(small.rawEmbeddings[20].segmentId, other.rawEmbeddings[0].segmentId);  // combined order
  EXPECT_EQ(small.name, "Small");
}

TEST(SpeakerTests, JsonRoundTripsInBothDateStrategies) {
  const auto created = SpeakerDate(std::chrono::seconds(978307200 + 1000));  // 2001-01-01T00:16:40Z
  Speaker speaker("42", "Alice", {0.6f, 0.8f}, 12.5f, created, created + 1h, true);
  speaker.updateCount = 3;
  speaker.rawEmbeddings.push_back(RawEmbedding(*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), {3, 4}, created));

  const auto numeric = speaker.toJson();
  std::vector<std::string> keys;
  // The order of keys is part of the expected output. A plain nlohmann::json object sorts its keys
  // by name, so the order seen here depends on toJson returning a type that keeps insertion order.
  for (const auto& item : numeric.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                            "updateCount", "rawEmbeddings", "isPermanent"}));
  // Numeric dates count seconds from the start of 2001, so the 978307200 seconds between the Unix
  // epoch and that date are taken off, leaving 1000.
  EXPECT_EQ(numeric["createdAt"], 1000.0);
  EXPECT_EQ(numeric["rawEmbeddings"][0]["segmentId"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(numeric["rawEmbeddings"][0].begin().key(), "segmentId");

  const auto iso = speaker.toJson(json::DateStrategy::iso8601);
  EXPECT_EQ(iso["createdAt"], "2001-01-01T00:16:40Z");
  EXPECT_EQ(iso["updatedAt"], "2001-01-01T01:16:40Z");

  // Goes through text so that the written form itself is tested. Each text is decoded with the
  // strategy that produced it.
  for (const auto& [text, strategy] : {std::pair{numeric.dump(), json::DateStrategy::secondsSinceReferenceDate},
                                       std::pair{iso.dump(), json::DateStrategy::iso8601}}) {
    const auto decoded = Speaker::fromJson(nlohmann::json::parse(text), strategy);
    EXPECT_EQ(decoded->id, "42");
    EXPECT_EQ(decoded->name, "Alice");
    EXPECT_EQ(decoded->createdAt, created);
    EXPECT_EQ(decoded->updatedAt, created + 1h);
    EXPECT_EQ(decoded->updateCount, 3);
    EXPECT_TRUE(decoded->isPermanent);
    ASSERT_EQ(decoded->rawEmbeddings.size(), 1u);
    EXPECT_EQ(decoded->rawEmbeddings[0].embedding, (std::vector<float>{0.6f, 0.8f}));
  }

  // Values are taken as stored; every key is required and typed.
  auto stored = nlohmann::json::parse(numeric.dump());
  stored["currentEmbedding"] = {3, 4};
  EXPECT_EQ(Speaker::fromJson(stored)->currentEmbedding, (std::vector<float>{3, 4}));
  for (const char* key : {"isPermanent", "id", "rawEmbeddings", "updatedAt"}) {
    auto missing = stored;
    missing.erase(key);
    EXPECT_THROW(Speaker::fromJson(missing), nlohmann::json::exception) << key;
  }
  // The values are near misses. The library's own conversions would accept some of them, such as
  // true as the number 1 or 1.5 cut down to 1, so decoding has to check the types itself.
  for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"duration", true}, {"updateCount", 1.5}, {"isPermanent", 1}, {"currentEmbedding", {true}}, {"name", 5}}) {
    auto mistyped = stored;
    mistyped[key] = value;
    EXPECT_THROW(Speaker::fromJson(mistyped), nlohmann::json::exception) << key;
  }
  auto badUuid = stored;
  badUuid["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
  // A malformed segment id is reported as a JSON exception too, so callers can catch one type for
  // all bad input.
  EXPECT_THROW(Speaker::fromJson(badUuid), nlohmann::json::exception);
  // The default strategy expects numbers, so ISO text must be refused.
  EXPECT_THROW(Speaker::fromJson(nlohmann::json::parse(iso.dump())), nlohmann::json::exception);  // text dates
}

TEST(SpeakerTests, SendableSnapshots) {
  const Speaker numeric("42", "Ann", {1, 0}, 2);
  const auto snapshot = numeric.toSendable();
  EXPECT_EQ(snapshot.id, 42);
  EXPECT_EQ(snapshot.label(), "Ann");
  EXPECT_EQ(snapshot.mainEmbedding, numeric.currentEmbedding);
  // An id that is not a number still yields a non-negative integer. It depends on the id text
  // alone: changing the name or the embedding gives the same result.
  EXPECT_GE(Speaker("alice", "", {1, 0}, 0).toSendable().id, 0);
  EXPECT_EQ(Speaker("alice", "", {1, 0}, 0).toSendable().id, Speaker("alice", "x", {1}, 0).toSendable().id);
  SendableSpeaker unnamed{5, "", 0, {}, {}, {}};
  EXPECT_EQ(unnamed.label(), "Speaker #5");
  // Snapshots compare by id and name here: the differing 9 and {1} do not matter, while the name
  // "x" in the next check does.
  EXPECT_EQ(unnamed, (SendableSpeaker{5, "", 9, {1}, {}, {}}));
  EXPECT_NE(unnamed, (SendableSpeaker{5, "x", 0, {}, {}, {}}));

  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // The whole text must be a decimal integer with an optional sign. Leading zeros pass, while
  // blanks, trailing letters and a lone sign do not. Both 64-bit limits parse, and one past the
  // largest gives no value instead of wrapping.
  for (const auto& c : std::vector<Case>{{"7", 7},
                                         {"007", 7},
                                         {"+5", 5},
                                         {"-3", -3},
                                         {"1a", std::nullopt},
                                         {"", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"+", std::nullopt},
                                         {"9223372036854775807", INT64_MAX},
                                         {"-9223372036854775808", INT64_MIN},
                                         {"9223372036854775808", std::nullopt}}) {
    EXPECT_EQ(numericSpeakerId(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace sonmark
