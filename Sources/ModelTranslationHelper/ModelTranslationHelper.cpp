/*
 * Turns lines of JSON into translation replies. run reads a line, decodeRequest checks its shape,
 * handle asks the Translator for the work, and run adds the request's id before passing the reply
 * to send. Requests are handled one after another and share one Translator, so a session prepared
 * by a prewarm can serve a later translate of the same pair. Exceptions from the translator become
 * failure replies: errorCode picks a code from the error's description and errorMessages supplies
 * the text for it.
 */
#include "ModelTranslationHelper/ModelTranslationHelper.h"

#include <array>
#include <chrono>
#include <utility>

#include "HelperProtocol/LineReader.h"
#include "HelperProtocol/Numbers.h"
#include "HelperProtocol/ReplyWriter.h"

namespace sonmark::modeltranslation {

namespace {

constexpr const char* kInvalidMessage = "Invalid language model request.";
constexpr const char* kTooOldMessage = "The Apple on-device model requires macOS 26 or later.";

// Common shape of the refusals. It has no id, since only run knows whether the line yielded one.
Json failure(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"code", code}, {"error", message}};
}

Json invalid() { return failure("invalid", kInvalidMessage); }

// Absent and null give nothing; another type than string fails the line.
bool optionalString(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line) {
  // With exceptions off, broken JSON parses to a discarded value, which is not an object, so the
  // next check turns away bad syntax as well as values such as [1] or 5.
  Json object = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  Request request;
  const auto id = object.find("id");
  if (id == object.end()) return std::nullopt;
  const auto idValue = helper::integralValue(*id);
  if (!idValue) return std::nullopt;
  request.id = *idValue;
  const auto action = object.find("action");
  if (action == object.end() || !action->is_string()) return std::nullopt;
  request.action = action->get<std::string>();
  // These four may be missing here: which of them are needed depends on the action, and handle
  // decides that. A wrong type still rejects the whole line, so {"id":1,"action":"check","text":5}
  // gives nothing.
  if (!optionalString(object, "source", request.source) || !optionalString(object, "target", request.target) ||
      !optionalString(object, "text", request.text) || !optionalString(object, "context", request.context)) {
    return std::nullopt;
  }
  return request;
}

bool isKnownAction(const std::string& action) {
  return action == "check" || action == "prewarm" || action == "translate";
}

const std::map<std::string, std::string>& errorMessages() {
  static const std::map<std::string, std::string> messages{
      {"refusal", "The Apple on-device model declined to translate this phrase."},
      {"guardrail", "The Apple on-device model blocked this phrase."},
      {"unsupported_language", "The Apple on-device model does not support this language."},
      {"too_long", "The phrase is too long for the Apple on-device model."},
      {"rate_limited", "The Apple on-device model is rate limited. Try again shortly."},
      {"model_not_ready", "The Apple on-device model is still downloading."},
      {"busy", "The Apple on-device model is busy."},
      {"failed", "The Apple on-device model failed."},
  };
  return messages;
}

std::string errorCode(std::string_view description) {
  // Searched from top to bottom and the first hit wins, so a description holding two needles gets
  // the code of the earlier row. Each code here, and "failed", must also be a key of
  // errorMessages, because callers look it up with at, which throws on a missing key.
  static constexpr std::array<std::pair<const char*, const char*>, 8> needles{{
      {"refusal", "refusal"},
      {"guardrailViolation", "guardrail"},
      {"unsupportedLanguageOrLocale", "unsupported_language"},
      {"exceededContextWindowSize", "too_long"},
      {"contextSizeExceeded", "too_long"},
      {"rateLimited", "rate_limited"},
      {"assetsUnavailable", "model_not_ready"},
      {"concurrentRequests", "busy"},
  }};
  for (const auto& [needle, code] : needles) {
    if (description.find(needle) != std::string_view::npos) return code;
  }
  return "failed";
}

std::string errorCode(const std::exception& error) { return errorCode(std::string_view(error.what())); }

Json handle(const Request& request, Translator& translator) {
  // Asked before the action is looked at, so even "check" reports why the model cannot be used.
  if (auto reason = translator.unavailable()) return failure(reason->first, reason->second);
  if (request.action == "check") {
    return Json{{"ok", true}, {"status", "available"}, {"languages", translator.languages()}};
  }
  // From here on the action is taken to be prewarm or translate; run has already turned away
  // unknown ones.
  if (!request.source || !request.target) return invalid();
  const std::string& source = *request.source;
  const std::string& target = *request.target;
  for (const std::string* language : {&source, &target}) {
    if (!translator.supports(*language)) {
      return failure("unsupported_language",
                     "The Apple on-device model does not support " + languageName(*language) + ".");
    }
  }
  if (request.action == "prewarm") {
    translator.prewarm(source, target);
    return Json{{"ok", true}, {"status", "ready"}};
  }
  // Checked only after the prewarm branch, because preparing a session needs no text.
  if (!request.text || request.text->empty()) return invalid();

  // The span covers the whole translate call, which also prepares the pair's next spare session
  // before it returns.
  const auto start = std::chrono::steady_clock::now();
  try {
    std::string result = translator.translate(source, target, *request.text, request.context.value_or(""));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return Json{{"ok", true}, {"text", validUtf8(result)}, {"ms", static_cast<std::int64_t>(elapsed.count())}};
  } catch (const std::exception& error) {
    const std::string code = errorCode(error);
    return failure(code, errorMessages().at(code));
  }
}

std::string serializeReply(const Json& reply) { return helper::compactJson(reply); }

void run(std::istream& input, const std::function<void(const Json&)>& send, int systemLevel,
         const std::function<std::unique_ptr<Translator>()>& makeTranslator) {
  std::unique_ptr<Translator> translator;
  // Below the required level the pointer stays null and makeTranslator is not called; the loop
  // takes the null as its sign to refuse.
  if (systemLevel >= kLanguageModelMinimumSystemLevel) translator = makeTranslator();
  while (const auto line = helper::readRequestLine(input)) {
    const std::optional<Request> request = line->malformed ? std::nullopt : decodeRequest(line->text);
    if (!translator) {
      Json reply = failure("device_not_eligible", kTooOldMessage);
      if (request) reply["id"] = request->id;
      send(reply);
      continue;
    }
    // handle would treat an unknown action like translate, so it has to be stopped here.
    if (!request || !isKnownAction(request->action)) {
      send(invalid());
      continue;
    }
    Json reply;
    try {
      reply = handle(*request, *translator);
    } catch (const std::exception& error) {
      // Whatever goes wrong, the request still gets its one reply.
      const std::string code = errorCode(error);
      reply = failure(code, errorMessages().at(code));
    }
    // Set after the try block so that successes and failures both carry the id of their request.
    reply["id"] = request->id;
    send(reply);
  }
}

}  // namespace sonmark::modeltranslation
