#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ModelTranslationHelper/Translator.h"

namespace sonmark::modeltranslation {

// std::map keeps keys in ascending order, which the wire format asks for.
using Json = nlohmann::json;

struct Request {
  std::int64_t id = 0;
  std::string action;
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<std::string> text;
  std::optional<std::string> context;
};

// Nothing when the line is not a JSON object with the required keys of the right types.
std::optional<Request> decodeRequest(std::string_view line);

bool isKnownAction(const std::string& action);

// Code -> message of failed translations.
const std::map<std::string, std::string>& errorMessages();

// The code of a failed translation, found by the needle words in the error's description.
std::string errorCode(std::string_view description);
std::string errorCode(const std::exception& error);

// The reply to a request with a known action, without "id".
Json handle(const Request& request, Translator& translator);

// Compact JSON with sorted keys, without the line feed.
std::string serializeReply(const Json& reply);

// The request loop: reads lines until end of input and sends one reply per line. On systems
// below the model's level no translator is made and every line gets the same refusal.
void run(std::istream& input, const std::function<void(const Json&)>& send, int systemLevel,
         const std::function<std::unique_ptr<Translator>()>& makeTranslator);

}  // namespace sonmark::modeltranslation
