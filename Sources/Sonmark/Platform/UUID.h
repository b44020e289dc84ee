#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonmark {

// A 16-byte UUID value. Default-constructed it is the nil UUID; random() draws a version 4 one.
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  static UUID random();
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" in either case; nothing for any other text.
  static std::optional<UUID> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // Upper-case text form.
  std::string uuidString() const;

  auto operator<=>(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

// A random (version 4) UUID in upper-case text form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUIDString();

}  // namespace sonmark

template <>
struct std::hash<sonmark::UUID> {
  std::size_t operator()(const sonmark::UUID& uuid) const noexcept {
    // Random UUIDs are uniform already: fold the two halves.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      high = (high << 8) | uuid.bytes()[i];
      low = (low << 8) | uuid.bytes()[i + 8];
    }
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
  }
};
