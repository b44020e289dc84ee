/*
 * Computes SHA-256 by feeding bytes to an OpenSSL digest context that lives as long as the object,
 * and reports a failed setup, update or final step as std::runtime_error.
 */
#include "Sonmark/Platform/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace sonmark {

struct Sha256::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->context == nullptr || EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defined here, where Context is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return digest;
}

Sha256::Digest Sha256::digest(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string Sha256::hex(const Digest& digest, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // The high nibble comes first, so byte 0xa7 gives "a7"; a count above 32 stops at the digest's
  // end.
  for (std::size_t i = 0; i < count && i < digest.size(); ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0xf];
  }
  return text;
}

}  // namespace sonmark
