#include "Sonmark/Platform/Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sonmark::json {

std::string shortestFloatText(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {

template <class T>
std::string decimal(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string decimalText(double value) { return decimal(value); }
std::string decimalText(float value) { return decimal(value); }

nlohmann::json floatValue(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = shortestFloatText(value);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace sonmark::json
