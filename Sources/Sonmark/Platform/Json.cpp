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

nlohmann::json floatValue(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = shortestFloatText(value);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace sonmark::json
