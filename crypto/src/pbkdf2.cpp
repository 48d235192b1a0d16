// PBKDF2-HMAC-SHA256.
//
// HMAC-SHA256(K, m) = H((K ^ opad) || H((K ^ ipad) || m)). The first block of each
// of the two hashes depends on the key alone, so the SHA-256 states after those
// blocks are computed once. Every further HMAC of a 32-byte message is then
// exactly two SHA-256 block computations: the message with its padding, and the
// inner digest with its padding. Nothing else runs inside the iteration loop.
//
// Reaching the states between blocks needs OpenSSL's low-level SHA-256 interface
// (SHA256_CTX and SHA256_Transform), deprecated since OpenSSL 3.0 in favour of the
// EVP interface, which only hashes whole messages. That use is confined to this
// file, which is why it alone asks OpenSSL not to mark those declarations
// deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/crypto.hpp"

namespace crypto {

namespace {

constexpr std::size_t BLOCK = SHA256_CBLOCK;          // 64
constexpr std::size_t DIGEST = SHA256_DIGEST_LENGTH;  // 32

std::uint32_t to_big_endian(std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(word);
  } else {
    return word;
  }
}

// Writes the eight state words as the 32-byte big-endian digest.
void store_digest(const SHA256_CTX& ctx, std::uint8_t* out) {
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint32_t word = to_big_endian(ctx.h[i]);
    std::memcpy(out + 4 * i, &word, 4);
  }
}

// The HMAC key's two precomputed states: after the block K ^ ipad and after the
// block K ^ opad.
struct HmacStates {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit HmacStates(std::string_view password) {
    std::uint8_t key[BLOCK] = {};
    if (password.size() > BLOCK) {
      SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    } else if (!password.empty()) {
      std::memcpy(key, password.data(), password.size());
    }
    std::uint8_t pad[BLOCK];
    for (std::size_t i = 0; i < BLOCK; ++i) {
      pad[i] = key[i] ^ 0x36;
    }
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, BLOCK);
    for (std::size_t i = 0; i < BLOCK; ++i) {
      pad[i] = key[i] ^ 0x5c;
    }
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, BLOCK);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  HmacStates(const HmacStates&) = delete;
  HmacStates& operator=(const HmacStates&) = delete;
  ~HmacStates() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

// One 32-byte output block T_i = U_1 ^ ... ^ U_c, with U_1 = HMAC(P, S || INT(i)).
void pbkdf2_block(const HmacStates& hmac, std::span<const std::uint8_t> salt,
                  std::uint32_t block_index, std::uint32_t iterations, std::uint8_t* out) {
  // U_1: a message of any length, so through the ordinary update and final.
  std::uint8_t u[DIGEST];
  SHA256_CTX ctx = hmac.inner;
  SHA256_Update(&ctx, salt.data(), salt.size());
  const std::uint8_t index_bytes[4] = {
      static_cast<std::uint8_t>(block_index >> 24), static_cast<std::uint8_t>(block_index >> 16),
      static_cast<std::uint8_t>(block_index >> 8), static_cast<std::uint8_t>(block_index)};
  SHA256_Update(&ctx, index_bytes, sizeof index_bytes);
  SHA256_Final(u, &ctx);
  ctx = hmac.outer;
  SHA256_Update(&ctx, u, DIGEST);
  SHA256_Final(u, &ctx);

  // U_2 .. U_c: 32-byte messages after one 64-byte block, so each hash is a
  // single padded block: 32 message bytes, 0x80, zeros, and the bit length
  // (64 + 32) * 8 = 768 = 0x300 in the last two bytes.
  std::uint8_t block[BLOCK] = {};
  std::memcpy(block, u, DIGEST);
  block[DIGEST] = 0x80;
  block[BLOCK - 2] = 0x03;
  std::uint32_t sum[8];
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t word;
    std::memcpy(&word, u + 4 * i, 4);
    sum[i] = to_big_endian(word);  // the digest as state words
  }
  for (std::uint32_t j = 1; j < iterations; ++j) {
    std::memcpy(ctx.h, hmac.inner.h, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    store_digest(ctx, block);
    std::memcpy(ctx.h, hmac.outer.h, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    store_digest(ctx, block);
    for (std::size_t i = 0; i < 8; ++i) {
      sum[i] ^= ctx.h[i];
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint32_t word = to_big_endian(sum[i]);
    std::memcpy(out + 4 * i, &word, 4);
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(sum, sizeof sum);
}

}  // namespace

void pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) {
  const HmacStates hmac(password);
  std::uint8_t block[DIGEST];
  std::uint32_t block_index = 1;
  for (std::size_t done = 0; done < out.size(); done += DIGEST, ++block_index) {
    pbkdf2_block(hmac, salt, block_index, std::max<std::uint32_t>(iterations, 1), block);
    std::copy_n(block, std::min(DIGEST, out.size() - done), out.begin() + done);
  }
  OPENSSL_cleanse(block, sizeof block);
}

Key derive_key(std::string_view password, std::span<const std::uint8_t, SALT_LENGTH> salt) {
  static_assert(KEY_LENGTH == DIGEST, "the key is exactly one PBKDF2 block");
  Key key;
  pbkdf2_hmac_sha256(password, salt, PBKDF2_ITERATIONS, key.span());
  return key;
}

}  // namespace crypto
