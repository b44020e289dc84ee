#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace sonmark::json {

// The double whose shortest text equals the float's shortest text, so that a 32-bit value
// is written as 0.9 rather than 0.8999999761581421. Non-finite values become null.
nlohmann::json floatValue(float value);

// The shortest decimal text that reads back as the same float.
std::string shortestFloatText(float value);

// Numbers as log and error messages write them: the shortest digits that read back as the same
// value, in plain decimal with ".0" for whole values ("10.0", "0.0001"), or in exponent form below
// 1e-4 and above 2^53 (2^24 for floats): "1e-05", "1.2345678901234568e+17"; "inf", "-inf", "nan".
std::string decimalText(double value);
std::string decimalText(float value);

}  // namespace sonmark::json
