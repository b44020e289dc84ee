/*
 * Answers translation requests with lines of JSON on standard output: through a TranslationServer
 * with "--serve", otherwise for the first line of standard input alone. In one-shot mode that line
 * passes through Request::decode to runOneShot, where the language status, the action and the
 * system version pick the reply. Replies are maps that serializeReply turns into text. finish
 * writes one and exits the process, so the checks that call it need no return and their order
 * matters.
 */
#include "TranslationHelper/TranslationHelper.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "HelperProtocol/LineReader.h"
#include "HelperProtocol/Numbers.h"
#include "HelperProtocol/ReplyWriter.h"
#include "TranslationHelper/TranslationHosting.h"
#include "TranslationHelper/TranslationServer.h"
#include "TranslationHelper/TranslationService.h"

namespace sonmark::translation {

std::unique_ptr<TranslationServer> TranslationHelper::serveInstance;

namespace {

// A required key must hold a string; null counts as missing.
std::optional<std::string> requiredString(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a well-formed UTF-8 sequence; anything else becomes U+FFFD so the line stays JSON.
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // Continuation bytes (0x80 to 0xbf), 0xc0, 0xc1 and anything above 0xf4 cannot start a
    // sequence; they leave length at 0 and so count as invalid.
    if (c >= 0xc2 && c <= 0xdf) length = 2, minimum = 0x80;
    else if (c >= 0xe0 && c <= 0xef) length = 3, minimum = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) length = 4, minimum = 0x10000;
    bool valid = length > 0 && i + length <= text.size();
    // The mask keeps the payload bits of the first byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and
    // 4. For C3 A9 that is 3, and the loop makes it 3 * 64 + 0x29 = 0xe9, which is above the
    // minimum, so both bytes are copied.
    std::uint32_t codePoint = valid ? (c & (0x7f >> length)) : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) valid = false;
      codePoint = (codePoint << 6) | (next & 0x3f);
    }
    // Rejects longer encodings than needed (E0 80 80 gives 0, below 0x800), surrogates and values
    // past the end of Unicode.
    if (valid && (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))) {
      valid = false;
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so good text right after a bad byte survives. A cut-off E2 82 at
      // the end gives two replacement characters.
      ++i;
    }
  }
  out += '"';
}

Reply status(std::string_view word) { return {{"ok", true}, {"status", std::string(word)}}; }

}  // namespace

std::optional<Request> Request::decode(std::string_view line) {
  // With exceptions turned off, bad JSON comes back as a discarded value. Unknown keys are
  // ignored, and whether the action is a known one is left to the caller.
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;

  Request request;
  // A missing or null id is fine and stays unset; one that integralValue does not accept refuses
  // the whole request.
  if (const auto id = parsed.find("id"); id != parsed.end() && !id->is_null()) {
    request.id = helper::integralValue(*id);
    if (!request.id) return std::nullopt;
  }
  auto action = requiredString(parsed, "action");
  auto source = requiredString(parsed, "source");
  auto target = requiredString(parsed, "target");
  if (!action || !source || !target) return std::nullopt;
  request.action = std::move(*action);
  request.source = std::move(*source);
  request.target = std::move(*target);
  // Optional as well: unset when missing or null, and runOneShot then translates an empty string.
  // Any other type refuses the request.
  if (const auto text = parsed.find("text"); text != parsed.end() && !text->is_null()) {
    if (!text->is_string()) return std::nullopt;
    request.text = text->get<std::string>();
  }
  return request;
}

Reply failure(std::string_view message) { return {{"error", std::string(message)}, {"ok", false}}; }

// Writes compact JSON without spaces: failure("x") becomes {"error":"x","ok":false}.
std::string serializeReply(const Reply& reply) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : reply) {  // std::map keeps the keys in ascending order
    if (!first) out += ',';
    first = false;
    appendEscaped(out, key);
    out += ':';
    if (const auto* flag = std::get_if<bool>(&value)) {
      out += *flag ? "true" : "false";
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*number);
    } else {
      appendEscaped(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

void reply(const Reply& reply) {
  // A host that has gone has no one left to tell.
  helper::writeJsonLine(STDOUT_FILENO, serializeReply(reply));
}

// std::exit does not destroy the callers' local objects, so anything that needs an orderly end has
// to be closed before this call.
void finish(const Reply& answer) {
  reply(answer);
  std::exit(0);
}

int TranslationHelper::main(int argc, char** argv) {
  // A host that stops reading must not kill the helper in the middle of a reply.
  ::signal(SIGPIPE, SIG_IGN);

  // Comes before the mode is chosen, so a system that is too old gets this one reply in serve mode
  // too.
  if (!SystemVersion::current().isAtLeast(15)) finish(failure(messages::systemTooOld));

  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve") serve = true;
  }
  if (serve) {
    serveInstance = std::make_unique<TranslationServer>();
    serveInstance->run();
    // Destroys the server here, not among the static objects at exit.
    serveInstance.reset();
    return 0;
  }

  // One-shot mode reads the first line only.
  const auto line = helper::readRequestLine(std::cin);
  // No line, a malformed line and an undecodable request all end in the same invalidRequest reply.
  const auto request = line && !line->malformed ? Request::decode(line->text) : std::nullopt;
  if (!request || (request->action != "check" && request->action != "prepare" &&
                   request->action != "translate")) {
    finish(failure(messages::invalidRequest));
  }
  runOneShot(*request);
}

// Each finish below ends the process, so every check can rely on the ones before it. An
// unsupported pair is refused for all three actions, and "check" is answered before anything is
// translated or prepared.
void TranslationHelper::runOneShot(const Request& request) {
  const LanguageStatus languageStatus = LanguageAvailability().status(request.source, request.target);
  if (languageStatus == LanguageStatus::unsupported) finish(failure(messages::unsupportedPair));
  const bool installed = languageStatus == LanguageStatus::installed;
  if (request.action == "check") finish(status(installed ? "installed" : "downloadable"));
  if (request.action == "translate" && !installed) finish(failure(messages::notInstalled));
  if (request.action == "prepare" && installed) finish(status("installed"));
  if (request.action == "translate" && SystemVersion::current().isAtLeast(26)) {
    TranslationSession session(request.source, request.target);
    Reply outcome;
    try {
      outcome = {{"ok", true}, {"text", session.translate(request.text.value_or(""))}};
    } catch (const std::exception&) {
      // The exception's own text is not passed on; the host gets a fixed message.
      outcome = failure(messages::sessionFailed);
    }
    // Closed after success and failure alike, and before finish, which would exit without running
    // the session's destructor.
    session.close();
    finish(outcome);
  }
  // Two cases get this far: "prepare" for a pair that is not installed, and "translate" for an
  // installed pair on a system below 26. The flag tells them apart.
  openPreparationWindow(request, request.action == "prepare");
}

}  // namespace sonmark::translation
