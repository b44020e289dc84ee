#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sonmark {

// SHA-256 through OpenSSL's EVP interface, fed piece by piece.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the digest; update() afterwards starts nothing new.
  Digest finish();

  static Digest digest(std::string_view bytes);
  // Lower-case hexadecimal of the first `count` bytes.
  static std::string hex(const Digest& digest, std::size_t count = 32);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace sonmark
