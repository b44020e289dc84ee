#include "Sonmark/Platform/Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sonmark::json {

namespace {

// Shortest round-trip digits in exponent form ("d.ddde±XX"), reformatted.
template <class T>
std::string describe(T value, T exponentLimit) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string scientific(buffer, result.ptr);
  const auto e = scientific.find('e');
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  const int exponent = std::atoi(scientific.c_str() + e + 1);

  std::string text = negative ? "-" : "";
  if (exponent < -4 || std::abs(value) > exponentLimit) {
    text += digits[0];
    if (digits.size() > 1) text.append(".").append(digits, 1);
    text += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) text += "0";
    return text + std::to_string(magnitude);
  }
  if (exponent < 0) return text.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return text.append(digits).append(whole - digits.size(), '0').append(".0");
  return text.append(digits, 0, whole).append(".").append(digits, whole);
}

}  // namespace

std::string decimalText(double value) { return describe(value, 9007199254740992.0); }

std::string decimalText(float value) { return describe(value, 16777216.0f); }

std::string shortestFloatText(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

nlohmann::json floatValue(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = shortestFloatText(value);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace sonmark::json
