/*
 * Turns numbers into shortest round-trip text and dates into JSON values and back. The number side
 * rests on std::to_chars, whose digits describe lays out again. The date side goes through Unix
 * seconds in both directions, shifted by kReferenceDate for the numeric form. Every rejected date
 * ends in notADate, so callers meet a single exception type.
 */
#include "Sonmark/Platform/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace sonmark::json {

namespace {

// Shortest round-trip digits in exponent form ("d.ddde±XX"), reformatted.
template <class T>
std::string describe(T value, T exponentLimit) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  char buffer[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same T, so
  // the digits depend on the type: 0.1f gives 1e-01 here, but widened to double first it would
  // give 1.0000000149011612e-01.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string scientific(buffer, result.ptr);
  const auto e = scientific.find('e');
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  // Starts after the 'e'; atoi takes the sign and the leading zero, so "e-05" gives -5.
  const int exponent = std::atoi(scientific.c_str() + e + 1);

  std::string text = negative ? "-" : "";
  // Both bounds themselves stay in plain decimal: 0.0001 has exponent -4, and a value equal to
  // exponentLimit is not above it.
  if (exponent < -4 || std::abs(value) > exponentLimit) {
    text += digits[0];
    if (digits.size() > 1) text.append(".").append(digits, 1);
    text += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) text += "0";
    return text + std::to_string(magnitude);
  }
  // The point goes before the digits after -exponent - 1 zeros: 0.0015 is 1.5e-03, so two zeros
  // and then "15" follow "0.".
  if (exponent < 0) return text.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  // whole counts the digits before the point. 1500 has digits "15" and whole 4, so two zeros are
  // added for "1500.0"; 12.5 has digits "125" and whole 2, so it is split into "12.5".
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return text.append(digits).append(whole - digits.size(), '0').append(".0");
  return text.append(digits, 0, whole).append(".").append(digits, whole);
}

// Unix time of 2001-01-01T00:00:00Z.
constexpr double kReferenceDate = 978307200.0;

[[noreturn]] void notADate(const std::string& why) {
  throw nlohmann::json::type_error::create(302, "Expected a date: " + why, nullptr);
}

// Checks the length before reading, so callers may pass a position at or past the end of the text.
// Signs and spaces are refused, since each character must be a digit.
int digitsAt(const std::string& text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) notADate("\"" + text + "\" is too short");
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') notADate("\"" + text + "\" is not ISO-8601");
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void expect(const std::string& text, std::size_t at, char wanted) {
  if (at >= text.size() || (text[at] != wanted && !(wanted == 'T' && text[at] == 't'))) {
    notADate("\"" + text + "\" is not ISO-8601");
  }
}

// The range test is written as a negated "less than" so that NaN, for which every comparison is
// false, is refused too.
std::chrono::system_clock::time_point fromUnixSeconds(double seconds) {
  // Beyond ±10^11 s (about 3000 years) the clock's nanoseconds would overflow.
  if (!(std::abs(seconds) < 1e11)) notADate("seconds out of range");
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// The first 19 characters sit at fixed positions; from there on, at walks over the optional
// fraction and the required zone, and must end exactly at the end of the text.
std::chrono::system_clock::time_point parseIso8601(const std::string& text) {
  // YYYY-MM-DDThh:mm:ss[.fff][Z|±hh:mm|±hhmm]
  std::tm parts{};
  parts.tm_year = digitsAt(text, 0, 4) - 1900;
  expect(text, 4, '-');
  parts.tm_mon = digitsAt(text, 5, 2) - 1;
  expect(text, 7, '-');
  parts.tm_mday = digitsAt(text, 8, 2);
  expect(text, 10, 'T');
  parts.tm_hour = digitsAt(text, 11, 2);
  expect(text, 13, ':');
  parts.tm_min = digitsAt(text, 14, 2);
  expect(text, 16, ':');
  parts.tm_sec = digitsAt(text, 17, 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 60) {
    notADate("\"" + text + "\" has a field out of range");
  }
  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    ++at;
    const std::size_t digitsStart = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == digitsStart) notADate("\"" + text + "\" has an empty fraction");
  }
  long offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    const int hours = digitsAt(text, at + 1, 2);
    std::size_t minutesAt = at + 3;
    if (minutesAt < text.size() && text[minutesAt] == ':') ++minutesAt;
    const int minutes = digitsAt(text, minutesAt, 2);
    if (hours > 23 || minutes > 59) notADate("\"" + text + "\" has an offset out of range");
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // 14:30:00+02:00 gives 7200 and becomes 12:30:00Z.
    offset = sign * (hours * 3600L + minutes * 60L);
    at = minutesAt + 2;
  } else {
    notADate("\"" + text + "\" has no time zone");
  }
  if (at != text.size()) notADate("\"" + text + "\" has trailing text");
  // timegm reads the fields as UTC, where mktime would apply the machine's own time zone.
  const std::time_t utc = timegm(&parts);
  return fromUnixSeconds(static_cast<double>(utc - offset) + fraction);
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
  // The detour through text is what changes the result: a plain cast would keep the float's exact
  // value and print its long binary tail.
  const std::string text = shortestFloatText(value);
  return std::strtod(text.c_str(), nullptr);
}


nlohmann::json dateValue(std::chrono::system_clock::time_point date, DateStrategy strategy) {
  const double unix = std::chrono::duration<double>(date.time_since_epoch()).count();
  if (strategy == DateStrategy::secondsSinceReferenceDate) return unix - kReferenceDate;
  // Rounds down rather than toward zero, so half a second before 1970 becomes 23:59:59 and not
  // 00:00:00. The numeric form above keeps the fraction.
  const auto whole = std::chrono::floor<std::chrono::seconds>(date);
  const std::time_t seconds = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text);
}

// The strategy alone decides which form is accepted; a value in the other form throws instead of
// being detected.
std::chrono::system_clock::time_point dateFrom(const nlohmann::json& value, DateStrategy strategy) {
  if (strategy == DateStrategy::secondsSinceReferenceDate) {
    if (!value.is_number()) notADate(std::string("a number, not ") + value.type_name());
    return fromUnixSeconds(value.get<double>() + kReferenceDate);
  }
  if (!value.is_string()) notADate(std::string("ISO-8601 text, not ") + value.type_name());
  return parseIso8601(value.get<std::string>());
}
}  // namespace sonmark::json
