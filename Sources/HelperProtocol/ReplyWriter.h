#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sonmark::helper {

// Writes every byte straight to the descriptor, going on after interruptions, partial writes
// and a full non-blocking pipe. False when the descriptor is closed or broken; errno tells why.
bool writeAll(int fd, std::string_view bytes);

// The reply text, then its line feed as a second write, for the programs whose hosts expect
// exactly that. False as writeAll.
bool writeJsonLine(int fd, std::string_view json);

// Compact JSON without escaping non-ASCII text; a byte that is not UTF-8 becomes U+FFFD, so a
// reply can always be written.
std::string compactJson(const nlohmann::json& value);
std::string compactJson(const nlohmann::ordered_json& value);

}  // namespace sonmark::helper
