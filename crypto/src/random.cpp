// Random bytes from getrandom(2), and password generation.
#include <sys/random.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "internal.hpp"

namespace crypto {

namespace internal {

std::optional<CryptoError> fill_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // A short read or an interrupted wait for the entropy pool is part of the
    // call's normal contract, not a failure; any other error is.
    const ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return CryptoError::random_generation(os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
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
