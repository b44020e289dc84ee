#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sonmark::helper {

// A JSON number that is a whole number within 64 bits (1.0 and 1e2 count, 1.5 does not);
// nothing for a fraction, a value out of range or another JSON type.
std::optional<std::int64_t> integralValue(const nlohmann::json& value);
std::optional<std::int64_t> integralValue(const nlohmann::ordered_json& value);

// A decimal integer that takes the whole text: an optional "-" and digits, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text);

// A number the way strtod reads one, only when it takes the whole text and the text does not
// begin with white space.
std::optional<double> parseNumber(const std::string& text);

}  // namespace sonmark::helper
