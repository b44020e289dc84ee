/*
 * Tests the request loop in process, from a line of text to a serialized reply, with a fake
 * language model in place of a real one. Loop feeds a string to the run function, supplies a
 * factory that counts the translators made, and collects the replies; its model stays reachable,
 * so a test can set answers beforehand and inspect sessions afterwards. Two tests call the decoder
 * and the error mapping directly. Together they fix the order of refusals: system level first,
 * then a line that cannot be decoded or model availability, then the action's fields and
 * languages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeLanguageModel.h"
#include "ModelTranslationHelper/ModelTranslationHelper.h"

namespace {

using namespace sonmark::modeltranslation;
using sonmark::testing::FakeBackendError;
using sonmark::testing::FakeLanguageModel;

// The reply when no id can be given back: the line could not be decoded, or its action is unknown.
const char* kInvalid = R"({"code":"invalid","error":"Invalid language model request.","ok":false})";

struct Loop {
  // Shared with the translator made in run, so the sessions it creates can still be examined after
  // that translator is gone.
  std::shared_ptr<FakeLanguageModel> model = std::make_shared<FakeLanguageModel>();
  int translatorsMade = 0;

  // Answers the whole input before returning. The stream ends with the string, which is what ends
  // the loop.
  std::vector<std::string> run(const std::string& input, int systemLevel = kLanguageModelMinimumSystemLevel) {
    std::istringstream stream(input);
    std::vector<std::string> lines;
    sonmark::modeltranslation::run(
        stream, [&](const Json& reply) { lines.push_back(serializeReply(reply)); }, systemLevel,
        [&] {
          ++translatorsMade;
          return std::make_unique<Translator>(model);
        });
    return lines;
  }
};

TEST(RequestDecoding, AcceptsAndRejects) {
  // An id must be a whole number within 64 signed bits: 3.0 passes, 1.5 does not, and
  // 9223372036854775808 is one too large. An unknown action such as x still decodes, since the
  // loop judges actions later. A null field counts as absent and unknown keys are ignored, but a
  // known field of the wrong type rejects the line, as does text after the object or a byte that
  // is not UTF-8.
  const std::pair<const char*, bool> cases[] = {
      {R"({"id": 1, "action": "check"})", true},
      {R"({"id": -9223372036854775808, "action": "x"})", true},
      {R"({"id": 3.0, "action": "check"})", true},
      {R"({"id": 1, "action": "check", "source": null, "extra": [1]})", true},
      {R"({"id": 1.5, "action": "check"})", false},
      {R"({"id": "1", "action": "check"})", false},
      {R"({"id": 9223372036854775808, "action": "check"})", false},
      {R"({"action": "check"})", false},
      {R"({"id": 1})", false},
      {R"({"id": 1, "action": 2})", false},
      {R"({"id": 1, "action": "translate", "text": 5})", false},
      {R"({"id": 1, "action": "translate", "context": ["a"]})", false},
      {R"([{"id": 1, "action": "check"}])", false},
      {R"({"id": 1, "action": "check"} x)", false},
      {"", false},
      {"{\"id\": 1, \"action\": \"check\", \"text\": \"\xFF\"}", false},
  };
  for (const auto& [line, valid] : cases) EXPECT_EQ(decodeRequest(line).has_value(), valid) << line;
  const auto request = decodeRequest(R"({"id":7,"action":"translate","source":"en","target":"de","text":" ","context":null})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 7);
  EXPECT_EQ(request->text, " ");
  EXPECT_FALSE(request->context);
}

TEST(ErrorCodes, NeedlesMapInTableOrder) {
  // The mapping searches the description for known words, and case matters, so Refusal falls
  // through to failed. When two words occur, the table decides and not their position:
  // guardrailViolation comes first in the text with both, yet the code is refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"refusal(explanation)", "refusal"},
      {"guardrailViolation(context)", "guardrail"},
      {"unsupportedLanguageOrLocale(context)", "unsupported_language"},
      {"exceededContextWindowSize: 5000 tokens", "too_long"},
      {"contextSizeExceeded", "too_long"},
      {"rateLimited(context)", "rate_limited"},
      {"assetsUnavailable(context)", "model_not_ready"},
      {"concurrentRequests(context)", "busy"},
      {"guardrailViolation after a refusal", "refusal"},
      {"Refusal", "failed"},
      {"decodingFailure: the model gave no scores", "failed"},
      {"", "failed"},
  };
  for (const auto& [description, code] : cases) {
    EXPECT_EQ(errorCode(FakeBackendError(description)), code) << description;
    // Guards against a code without a message, which a reply would need.
    EXPECT_TRUE(errorMessages().contains(code));
  }
  // The description x holds none of the words, so here the code has to come from the error's case.
  EXPECT_EQ(errorCode(GenerationError(GenerationError::Case::exceededContextWindowSize, "x")), "too_long");
  EXPECT_EQ(errorCode(GenerationError(GenerationError::Case::assetsUnavailable, "x")), "model_not_ready");
  EXPECT_EQ(errorCode(GenerationError(GenerationError::Case::decodingFailure, "x")), "failed");
}

TEST(Protocol, EachNeedleBecomesItsCodeAndMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"refusal", "The Apple on-device model declined to translate this phrase."},
      {"guardrailViolation", "The Apple on-device model blocked this phrase."},
      {"unsupportedLanguageOrLocale", "The Apple on-device model does not support this language."},
      {"exceededContextWindowSize", "The phrase is too long for the Apple on-device model."},
      {"contextSizeExceeded", "The phrase is too long for the Apple on-device model."},
      {"rateLimited", "The Apple on-device model is rate limited. Try again shortly."},
      {"assetsUnavailable", "The Apple on-device model is still downloading."},
      {"concurrentRequests", "The Apple on-device model is busy."},
      {"somethingElse", "The Apple on-device model failed."},
  };
  for (const auto& [needle, message] : cases) {
    // A new loop for each case keeps sessions and answers of one error from affecting the next.
    Loop loop;
    const std::string description = std::string("GenerationError.") + needle + "(details)";
    // The return type is spelled out because a body that only throws would be deduced as void and
    // would not fit an answer that returns text.
    loop.model->answer = [&](const std::string&) -> std::string { throw FakeBackendError(description); };
    const auto lines = loop.run(R"({"id":4,"action":"translate","source":"en","target":"de","text":"hi"})");
    ASSERT_EQ(lines.size(), 1u);
    const Json reply = Json::parse(lines[0]);
    EXPECT_EQ(reply["code"], errorCode(description));
    EXPECT_EQ(reply["error"], message);
    EXPECT_EQ(reply["id"], 4);
    EXPECT_EQ(reply["ok"], false);
  }
}

TEST(Protocol, RepliesOfEachAction) {
  Loop loop;
  // Two regional forms of English must be reported as the single code en.
  loop.model->languages = {"de", "en-US", "en-GB"};
  loop.model->answer = [](const std::string&) { return "<de>Hallo</de>"; };
  const auto lines = loop.run(
      "{\"id\":1,\"action\":\"check\"}\n"
      "{\"id\":2,\"action\":\"prewarm\",\"source\":\"en\",\"target\":\"de\"}\n"
      "{\"id\":3,\"action\":\"translate\",\"source\":\"en\",\"target\":\"de\",\"text\":\"Hello\"}\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1,"languages":["de","en"],"ok":true,"status":"available"})");
  EXPECT_EQ(lines[1], R"({"id":2,"ok":true,"status":"ready"})");
  const Json translated = Json::parse(lines[2]);
  EXPECT_TRUE(translated["ms"].is_number_integer());
  EXPECT_GE(translated["ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(lines[2], R"({"id":3,"ms":)" + translated["ms"].dump() + R"(,"ok":true,"text":"Hallo"})");
  // One translator serves all three lines. That is what lets a session prepared by prewarm still
  // be there for the later translate.
  EXPECT_EQ(loop.translatorsMade, 1);
}

TEST(Protocol, InvalidRequests) {
  Loop loop;
  // The first four lines are refused without an id: no action, an action in the wrong case, text
  // that is not JSON, and an empty line, which is answered and not skipped. The next four name
  // their ids but lack a target, a source or usable text. The last ends in a carriage return and
  // line feed, and the extra byte does no harm.
  const auto lines = loop.run(
      "{\"id\":1}\n"
      "{\"id\":2,\"action\":\"Check\"}\n"
      "not json\n"
      "\n"
      "{\"id\":3,\"action\":\"prewarm\",\"source\":\"en\"}\n"
      "{\"id\":4,\"action\":\"translate\",\"target\":\"de\",\"text\":\"hi\"}\n"
      "{\"id\":5,\"action\":\"translate\",\"source\":\"en\",\"target\":\"de\",\"text\":\"\"}\n"
      "{\"id\":6,\"action\":\"translate\",\"source\":\"en\",\"target\":\"de\"}\n"
      "{\"id\":7,\"action\":\"translate\",\"source\":\"en\",\"target\":\"de\",\"text\":\" \"}\r\n");
  ASSERT_EQ(lines.size(), 9u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], kInvalid);
  // Ids start at 3 on the fifth line, so index 4 expects id 3 and index 7 expects id 6.
  for (int i = 4; i < 8; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              R"({"code":"invalid","error":"Invalid language model request.","id":)" + std::to_string(i - 1) +
                  R"(,"ok":false})");
  }
  // A text of one blank is translated, not refused.
  EXPECT_EQ(Json::parse(lines[8])["ok"], true);
  // The one accepted translation makes two sessions: the first answers, the second is kept as a
  // spare. The refused lines made none.
  ASSERT_EQ(loop.model->sessions.size(), 2u);
  EXPECT_NE(loop.model->sessions[0]->prompts.at(0).find("<transcript> </transcript>"), std::string::npos);
}

TEST(Protocol, UnsupportedLanguagesNameTheSourceFirst) {
  Loop loop;
  // In the first request both languages are unsupported and French, the source, is reported. In
  // the third, en-US passes as English and the target is refused. A language without a known name
  // is reported by its identifier.
  const auto lines = loop.run(
      "{\"id\":1,\"action\":\"prewarm\",\"source\":\"fr\",\"target\":\"xx\"}\n"
      "{\"id\":2,\"action\":\"translate\",\"source\":\"en\",\"target\":\"xx\",\"text\":\"hi\"}\n"
      "{\"id\":3,\"action\":\"translate\",\"source\":\"en-US\",\"target\":\"ja\",\"text\":\"hi\"}\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"code":"unsupported_language","error":"The Apple on-device model does not support French.","id":1,"ok":false})");
  EXPECT_EQ(lines[1],
            R"({"code":"unsupported_language","error":"The Apple on-device model does not support xx.","id":2,"ok":false})");
  EXPECT_EQ(lines[2],
            R"({"code":"unsupported_language","error":"The Apple on-device model does not support Japanese.","id":3,"ok":false})");
  // Languages are checked before a session is created, so a refusal costs no model work.
  EXPECT_TRUE(loop.model->sessions.empty());
}

TEST(Protocol, UnavailabilityComesFirstForEveryAction) {
  Loop loop;
  // The second request lacks every field that translate needs and would otherwise be invalid; it
  // must report the model's state instead.
  loop.model->availabilityValue.unavailableReason = UnavailableReason::appleIntelligenceNotEnabled;
  const auto lines = loop.run(
      "{\"id\":1,\"action\":\"check\"}\n"
      "{\"id\":2,\"action\":\"translate\"}\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"code":"not_enabled","error":"Turn on Apple Intelligence in System Settings.","id":1,"ok":false})");
  EXPECT_EQ(lines[1], R"({"code":"not_enabled","error":"Turn on Apple Intelligence in System Settings.","id":2,"ok":false})");
}

TEST(Protocol, OlderSystemRefusesEveryLineWithoutATranslator) {
  Loop loop;
  // Level 15 is below the minimum. The refusal precedes even decoding errors and unknown actions;
  // the id is included where the line could be decoded, so the garbage line gets none.
  const auto lines = loop.run("{\"id\":9,\"action\":\"check\"}\n{\"id\":10,\"action\":\"Nope\"}\ngarbage\n", 15);
  ASSERT_EQ(lines.size(), 3u);
  const std::string refusal = R"("code":"device_not_eligible","error":"The Apple on-device model requires macOS 26 or later.")";
  EXPECT_EQ(lines[0], "{" + refusal + R"(,"id":9,"ok":false})");
  EXPECT_EQ(lines[1], "{" + refusal + R"(,"id":10,"ok":false})");
  EXPECT_EQ(lines[2], "{" + refusal + R"(,"ok":false})");
  EXPECT_EQ(loop.translatorsMade, 0);
}

TEST(Protocol, ALineWithANulByteIsInvalidWhateverPrecedesIt) {
  Loop loop;
  // The explicit length of 54 keeps the bytes after the NUL, where a plain string literal would
  // end. The first line is 27 bytes and the second 25, each followed by a line feed.
  const auto lines = loop.run(std::string("{\"id\":1,\"action\":\"check\"}\0x\n{\"id\":2,\"action\":\"check\"}\n", 54));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kInvalid);
  EXPECT_EQ(Json::parse(lines[1])["id"], 2);
}

TEST(Protocol, ALastLineWithoutLineFeedIsAnswered) {
  Loop loop;
  const auto lines = loop.run("{\"id\":1,\"action\":\"check\"}");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["id"], 1);
}

TEST(Protocol, SerializationReplacesIllFormedText) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. By default the JSON
  // library throws on such text, which would leave the request without a reply.
  EXPECT_EQ(serializeReply(Json{{"text", std::string("a\xFF")}, {"ok", true}}), "{\"ok\":true,\"text\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
