#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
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

// How JSON records carry dates: seconds since 2001-01-01T00:00:00Z as a number, or ISO-8601
// text in UTC with whole seconds ("2024-05-01T12:30:00Z").
enum class DateStrategy { secondsSinceReferenceDate, iso8601 };

nlohmann::json dateValue(std::chrono::system_clock::time_point date, DateStrategy strategy);
// Reads a date written either way (ISO-8601 text may carry a fraction and a "+hh:mm" offset).
// Throws nlohmann::json::type_error for a value of the wrong kind or text that is no date.
std::chrono::system_clock::time_point dateFrom(const nlohmann::json& value, DateStrategy strategy);

}  // namespace sonmark::json
