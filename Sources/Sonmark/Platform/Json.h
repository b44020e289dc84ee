#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace sonmark::json {

// The double whose shortest text equals the float's shortest text, so that a 32-bit value
// is written as 0.9 rather than 0.8999999761581421. Non-finite values become null.
nlohmann::json floatValue(float value);

// The shortest decimal text that reads back as the same float.
std::string shortestFloatText(float value);

// The shortest text that reads back as the same number, with ".0" added to whole values as
// log lines write them: 15.0, 0.85, 1e+20.
std::string decimalText(double value);
std::string decimalText(float value);

}  // namespace sonmark::json
