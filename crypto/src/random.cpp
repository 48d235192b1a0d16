// Random bytes from the kernel, and password generation.
#include <openssl/crypto.h>

#include "internal.hpp"
#include "support/platform.hpp"

namespace crypto {

namespace internal {

std::optional<CryptoError> fill_random(std::span<std::uint8_t> buffer) {
  if (const int error = platform::random_bytes(buffer); error != 0) {
    return CryptoError::random_generation(os_error_text(error));
  }
  return std::nullopt;
}

}  // namespace internal

Result<secret::Text> generate_password() {
  std::array<std::uint8_t, PASSWORD_LENGTH> bytes;
  if (auto error = internal::fill_random(bytes)) {
    return ErrorChain("Failed to generate password", {error->display()});
  }
  // 256 is a multiple of 64, so the low six bits of a uniform byte are a
  // uniform symbol index.
  secret::Text password;
  password.reserve(PASSWORD_LENGTH);
  for (std::size_t i = 0; i < PASSWORD_LENGTH; ++i) {
    password += PASSWORD_ALPHABET[bytes[i] & 63];
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return password;
}

}  // namespace crypto
