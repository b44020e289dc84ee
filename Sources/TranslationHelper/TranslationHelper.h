#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sonmark::translation {

class TranslationServer;

namespace messages {
inline constexpr std::string_view systemTooOld = "Apple translation requires macOS 15 or later.";
inline constexpr std::string_view invalidRequest = "Invalid translation request.";
inline constexpr std::string_view unsupportedPair = "Apple translation does not support this language pair.";
inline constexpr std::string_view notInstalled =
    "Prepare Apple translation languages in Settings before going offline.";
inline constexpr std::string_view sessionFailed =
    "Apple translation failed. Prepare the language pair again in Settings.";
inline constexpr std::string_view preparationFailed =
    "Apple translation failed. Check installed languages or prepare them again in Settings.";
inline constexpr std::string_view preparationCancelled = "Apple translation preparation was cancelled.";
inline constexpr std::string_view serveOnlyTranslates = "Serve mode only translates.";
}  // namespace messages

struct Request {
  std::optional<std::int64_t> id;
  std::string action;
  std::string source;
  std::string target;
  std::optional<std::string> text;

  // Nothing when the line is not a JSON object, misses a required key, or has a key of the
  // wrong JSON type.
  static std::optional<Request> decode(std::string_view line);
};

using ReplyValue = std::variant<bool, std::int64_t, std::string>;
using Reply = std::map<std::string, ReplyValue>;

Reply failure(std::string_view message);

// Compact JSON with sorted keys; "/" is written as "\/".
std::string serializeReply(const Reply& reply);
// Writes the reply and then a line feed straight to standard output.
void reply(const Reply& reply);
// reply(), then ends the process with status 0.
[[noreturn]] void finish(const Reply& reply);

class TranslationHelper {
 public:
  static int main(int argc, char** argv);

  static std::unique_ptr<TranslationServer> serveInstance;

 private:
  [[noreturn]] static void runOneShot(const Request& request);
};

}  // namespace sonmark::translation
