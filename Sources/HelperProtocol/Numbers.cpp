/*
 * Accepts a number only when nothing is lost or left over. One template serves both JSON types,
 * and the text parsers check that the conversion stopped exactly at the end of the text.
 */
#include "HelperProtocol/Numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sonmark::helper {

namespace {

template <class Json>
std::optional<std::int64_t> integral(const Json& value) {
  // Unsigned values are tested first because is_number_integer() is true for them as well, and one
  // above 2^63 - 1 would turn negative there.
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.template get<double>();
    // 2^63 itself is one past the largest int64.
    if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      return static_cast<std::int64_t>(v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> integralValue(const nlohmann::json& value) { return integral(value); }
std::optional<std::int64_t> integralValue(const nlohmann::ordered_json& value) { return integral(value); }

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // "12x" stops early, and a value beyond 64 bits sets an error.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parseNumber(const std::string& text) {
  // strtod would skip leading white space without a trace, so it is refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace sonmark::helper
