/*
 * Checks key derivation, the cipher, password generation and the sealing and opening of notes
 * against fixed vectors and against OpenSSL and libsodium as second implementations. A note's
 * password and salt go through PBKDF2 to a key, the key and a nonce seal the content with
 * XChaCha20-Poly1305, and the sealed bytes, salt and nonce travel as Base64. Opening runs that
 * path backwards and ends with a UTF-8 check. Tests that call libsodium run sodium_init first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <set>

#include "crypto/crypto.hpp"
#include "crypto_test_support.hpp"

namespace {

using crypto_test::as_bytes;
using crypto_test::as_text;
using crypto_test::from_hex;

// The outer message when the tag is refused. DECRYPT_CAUSE follows it as the single cause, so
// failure() returns the two in this order.
const char* const DECRYPT_FAILURE = "Failed to decrypt note. Wrong password or corrupted data.";
const char* const DECRYPT_CAUSE = "Decryption failed - wrong password or corrupted data";

// The generator is taken by reference and advances with each byte, so under a fixed seed the order
// of calls decides the data. An extra call shifts the inputs of the later ones.
std::vector<std::uint8_t> random_bytes(std::mt19937& random, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) {
    // The cast keeps the low eight bits of one draw.
    b = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// The message and causes of a failed result, for comparing in one go.
template <typename T>
std::vector<std::string> failure(const Result<T>& result) {
  // A success turns into a text of its own, so an expected failure that did not happen shows up as
  // a readable difference, and error() is not asked of a successful result.
  if (result.ok()) {
    return {"(succeeded)"};
  }
  // The message comes first and the causes keep their order; an error without causes gives a
  // vector of one element.
  std::vector<std::string> lines = {result.error().message()};
  const auto& causes = result.error().causes();
  lines.insert(lines.end(), causes.begin(), causes.end());
  return lines;
}

// ---------------------------------------------------------------------------
// Key derivation

// The digest that the clipboard's clearing compares: the FIPS 180-2 vectors,
// the second one longer than a block.
TEST(Digest, Sha256Vectors) {
  // The last text has 56 bytes. With the 0x80 byte and the 8-byte length that SHA-256 appends, it
  // needs 65 bytes, so the padding spills into a second 64-byte block.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, hex] : vectors) {
    const crypto::Digest digest = crypto::sha256(text);
    std::string written;
    for (const std::uint8_t byte : digest) {
      // High nibble first: the byte 0xba gives index 11, "b", and then index 10, "a".
      written += "0123456789abcdef"[byte >> 4];
      written += "0123456789abcdef"[byte & 0xf];
    }
    EXPECT_EQ(written, hex) << text;
  }
}

TEST(DeriveKey, MatchesPbkdf2Vectors) {
  // The parser owns the memory that simdjson elements refer to, so it must outlive the loop over
  // them.
  simdjson::dom::parser parser;
  std::size_t count = 0;
  for (simdjson::dom::element v :
       crypto_test::load_vectors(parser, "vectors.json")["pbkdf2_hmac_sha256"]) {
    const std::string password = as_text(from_hex(std::string_view(v["password"])));
    const auto salt = from_hex(std::string_view(v["salt"]));
    const std::uint64_t iterations = v["iterations"];
    const auto expected = from_hex(std::string_view(v["dk"]));
    ASSERT_EQ(expected.size(), std::uint64_t(v["dklen"]));
    // The size of `out` is what tells the function how many bytes to derive; no separate length is
    // passed.
    std::vector<std::uint8_t> out(expected.size());
    crypto::pbkdf2_hmac_sha256(password, salt, static_cast<std::uint32_t>(iterations), out);
    EXPECT_EQ(out, expected) << std::string_view(v["source"]) << " c=" << iterations;
    // derive_key takes neither an iteration count nor an output length, so it can be checked just
    // with vectors that use the module's own constants. The size test also guards the fixed-size
    // span below, which reads 16 bytes from the pointer without knowing the vector's size.
    if (iterations == crypto::PBKDF2_ITERATIONS && salt.size() == crypto::SALT_LENGTH &&
        expected.size() == crypto::KEY_LENGTH) {
      const auto key =
          crypto::derive_key(password, std::span<const std::uint8_t, 16>(salt.data(), 16));
      EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), expected) << password.size();
      // Counted because a vector file without a matching entry would otherwise pass with
      // derive_key never called.
      ++count;
    }
  }
  // The empty, the 300-byte and both forms of "é".
  EXPECT_EQ(count, 4u);
}

// Around the HMAC block size (a key over 64 bytes is hashed first), several
// output blocks, partial last blocks and salts of any length.
TEST(DeriveKey, AgreesWithOpenSslPbkdf2) {
  // The fixed seed makes a failing combination come back on the next run.
  std::mt19937 random(7);
  for (std::size_t password_length : {0, 1, 31, 32, 63, 64, 65, 127, 128, 300}) {
    for (std::size_t salt_length : {0, 4, 16, 55, 64, 100}) {
      const std::string password = as_text(random_bytes(random, password_length));
      const auto salt = random_bytes(random, salt_length);
      // Adding 1 keeps both values above zero: 1 to 20 iterations and 1 to 100 bytes. A length of
      // 100 takes three full 32-byte blocks and 4 bytes of a fourth.
      const std::uint32_t iterations = 1 + random() % 20;
      const std::size_t length = 1 + random() % 100;
      std::vector<std::uint8_t> ours(length);
      std::vector<std::uint8_t> theirs(length);
      crypto::pbkdf2_hmac_sha256(password, salt, iterations, ours);
      // OpenSSL returns 1 on success; stopping otherwise keeps an unfilled reference out of the
      // comparison.
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                  static_cast<int>(salt.size()), static_cast<int>(iterations),
                                  EVP_sha256(), static_cast<int>(length), theirs.data()),
                1);
      EXPECT_EQ(ours, theirs) << password_length << " " << salt_length << " " << iterations << " "
                              << length;
    }
  }
}

// ---------------------------------------------------------------------------
// AEAD

TEST(Aead, HChaCha20Vector) {
  simdjson::dom::parser parser;
  for (simdjson::dom::element v : crypto_test::load_vectors(parser, "vectors.json")["hchacha20"]) {
    const auto key = from_hex(std::string_view(v["key"]));
    // This field holds the 16-byte input of HChaCha20, not a 24-byte AEAD nonce. XChaCha20 feeds
    // the first 16 bytes of its nonce through this function to get a subkey.
    const auto input = from_hex(std::string_view(v["nonce"]));
    const auto subkey = crypto::hchacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                                          std::span<const std::uint8_t, 16>(input.data(), 16));
    EXPECT_EQ(std::vector<std::uint8_t>(subkey.begin(), subkey.end()),
              from_hex(std::string_view(v["subkey"])));
  }
}

// Seals `msg` and compares with `ct || tag`, then opens it again (in place).
void expect_seals_and_opens(const std::vector<std::uint8_t>& key,
                            const std::vector<std::uint8_t>& nonce,
                            const std::vector<std::uint8_t>& aad,
                            const std::vector<std::uint8_t>& msg,
                            std::vector<std::uint8_t> expected_sealed, const std::string& label) {
  // Callers must pass 32 key bytes and 24 nonce bytes, because the fixed-size spans take the
  // pointer without looking at the vector's size.
  const std::span<const std::uint8_t, 32> k(key.data(), 32);
  const std::span<const std::uint8_t, 24> n(nonce.data(), 24);
  // The tag goes behind the ciphertext, so an empty message still seals to 16 bytes.
  std::vector<std::uint8_t> sealed(msg.size() + crypto::TAG_LENGTH);
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
  // vector; the label tells which one failed.
  ASSERT_TRUE(crypto::xchacha20_poly1305_seal(k, n, aad, msg, sealed)) << label;
  EXPECT_EQ(sealed, expected_sealed) << label;
  // The expected bytes were taken by value, so they can be overwritten here. Input and output
  // start at the same address, which checks that opening works on overlapping buffers.
  const std::span<std::uint8_t> buffer(expected_sealed);
  ASSERT_TRUE(crypto::xchacha20_poly1305_open(k, n, aad, buffer, buffer.first(msg.size())))
      << label;
  // The buffer is longer than the message by the tag, so just the first msg.size() bytes are
  // compared.
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), expected_sealed.begin())) << label;
}

TEST(Aead, XChaCha20Poly1305Vector) {
  simdjson::dom::parser parser;
  for (simdjson::dom::element v :
       crypto_test::load_vectors(parser, "vectors.json")["xchacha20_poly1305"]) {
    auto sealed = from_hex(std::string_view(v["ciphertext"]));
    const auto tag = from_hex(std::string_view(v["tag"]));
    // The vectors keep ciphertext and tag apart, while the module works on the two joined, tag
    // last.
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    expect_seals_and_opens(from_hex(std::string_view(v["key"])),
                           from_hex(std::string_view(v["nonce"])),
                           from_hex(std::string_view(v["aad"])),
                           from_hex(std::string_view(v["plaintext"])), sealed, "draft A.3.1");
  }
}

TEST(Aead, Wycheproof) {
  simdjson::dom::parser parser;
  const auto root = crypto_test::load_vectors(parser, "wycheproof_xchacha20_poly1305_test.json");
  std::size_t valid = 0;
  std::size_t invalid = 0;
  // A salt of the right length, since the salt's length is checked before the nonce's and would
  // otherwise be the error reported.
  const std::string some_salt = crypto::base64_encode(std::vector<std::uint8_t>(16, 7));
  for (simdjson::dom::element group : root["testGroups"]) {
    for (simdjson::dom::element t : group["tests"]) {
      const std::string label = "tcId " + std::to_string(std::uint64_t(t["tcId"]));
      const auto key = from_hex(std::string_view(t["key"]));
      const auto nonce = from_hex(std::string_view(t["iv"]));
      const auto aad = from_hex(std::string_view(t["aad"]));
      const auto msg = from_hex(std::string_view(t["msg"]));
      auto sealed = from_hex(std::string_view(t["ct"]));
      const auto tag = from_hex(std::string_view(t["tag"]));
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      if (std::string_view(t["result"]) == "valid") {
        expect_seals_and_opens(key, nonce, aad, msg, sealed, label);
        ++valid;
        continue;
      }
      ++invalid;
      if (nonce.size() != crypto::NONCE_LENGTH) {
        // Such a nonce cannot reach the AEAD: opening a note refuses it first.
        auto opened = crypto::decrypt_content(crypto::base64_encode(sealed), some_salt,
                                              crypto::base64_encode(nonce), "password");
        EXPECT_EQ(failure(opened), std::vector<std::string>{"Invalid nonce length"}) << label;
        continue;
      }
      // The subtraction is unsigned, so `sealed` must hold at least a whole tag; a shorter one
      // would wrap round to a huge size.
      std::vector<std::uint8_t> plain(sealed.size() - crypto::TAG_LENGTH);
      EXPECT_FALSE(crypto::xchacha20_poly1305_open(
          std::span<const std::uint8_t, 32>(key.data(), 32),
          std::span<const std::uint8_t, 24>(nonce.data(), 24), aad, sealed, plain))
          << label;
    }
  }
  // Ties the loop to the total the file itself states, so skipped groups or tests cannot go
  // unnoticed.
  EXPECT_EQ(valid + invalid, std::uint64_t(root["numberOfTests"]));
}

// Sizes around the pieces in which contents are fed to OpenSSL, against
// libsodium's own XChaCha20-Poly1305.
TEST(Aead, AgreesWithLibsodiumAcrossSizes) {
  // sodium_init gives 0 the first time, 1 when it has already run and -1 on failure, so several
  // tests in one process can call it.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 random(11);
  // 15 to 17 straddle Poly1305's 16-byte block and 63 to 65 ChaCha20's 64-byte block. 600001 bytes
  // are two pieces of 262144 and a partial third of 75713.
  for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 262143, 262144, 262145, 600001}) {
    const auto key = random_bytes(random, 32);
    const auto nonce = random_bytes(random, 24);
    // Sizes divisible by three, such as 0 and 15, run without associated data; the others get 13
    // bytes, which Poly1305 has to pad to 16.
    const auto aad = random_bytes(random, size % 3 == 0 ? 0 : 13);
    const auto msg = random_bytes(random, size);
    std::vector<std::uint8_t> theirs(size + crypto::TAG_LENGTH);
    unsigned long long theirs_length = 0;
    // The null argument is libsodium's secret nonce, which this construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &theirs_length, msg.data(),
                                               msg.size(), aad.data(), aad.size(), nullptr,
                                               nonce.data(), key.data());
    ASSERT_EQ(theirs_length, theirs.size());
    expect_seals_and_opens(key, nonce, aad, msg, theirs, "size " + std::to_string(size));
  }
}

// ---------------------------------------------------------------------------
// Passwords and errors

TEST(GeneratePassword, SymbolsFromTheAlphabetAndFresh) {
  std::set<std::string> seen;
  std::set<char> symbols;
  for (int i = 0; i < 1000; ++i) {
    auto password = crypto::generate_password();
    ASSERT_TRUE(password);
    const std::string p(password.value().view());
    ASSERT_EQ(p.size(), crypto::PASSWORD_LENGTH);
    for (char c : p) {
      // Stops at the first foreign symbol, so the sets below hold symbols of the alphabet alone.
      ASSERT_NE(crypto::PASSWORD_ALPHABET.find(c), std::string_view::npos) << p;
    }
    symbols.insert(p.begin(), p.end());
    seen.insert(p);
  }
  // 24 symbols out of 64 carry 144 bits, so a repeat among 1000 passwords points to broken
  // randomness and not to chance.
  EXPECT_EQ(seen.size(), 1000u);
  // 24,000 uniform draws cover all 64 symbols.
  EXPECT_EQ(symbols.size(), 64u);
  // Together with the 64 distinct symbols seen above, this shows that the alphabet lists none
  // twice.
  EXPECT_EQ(crypto::PASSWORD_ALPHABET.size(), 64u);
}

TEST(CryptoError, DisplayTexts) {
  // Random generation carries the system's reason in its text; the kinds below have fixed wording.
  EXPECT_EQ(
      crypto::CryptoError::random_generation("Function not implemented (os error 38)").display(),
      "Failed to generate random bytes: Function not implemented (os error 38)");
  EXPECT_EQ(crypto::CryptoError(crypto::CryptoError::Encryption).display(), "Encryption failed");
  EXPECT_EQ(crypto::CryptoError(crypto::CryptoError::Decryption).display(), DECRYPT_CAUSE);
  EXPECT_EQ(crypto::CryptoError(crypto::CryptoError::InvalidKey).display(), "Invalid key length");
}

// ---------------------------------------------------------------------------
// Sealing and opening notes

// Opens a payload without this module: libsodium with OpenSSL's PBKDF2.
std::string open_independently(const crypto::EncryptedPayload& payload, std::string_view password) {
  // value() is called unchecked, so the payload must be valid Base64, with at least 16 sealed
  // bytes for the subtraction below.
  const auto sealed = crypto::base64_decode(payload.encrypted_content).value();
  const auto salt = crypto::base64_decode(payload.salt).value();
  const auto nonce = crypto::base64_decode(payload.nonce).value();
  unsigned char key[32];
  // The iteration count and the key and tag lengths are plain numbers here, not the module's
  // constants. Changing a constant there therefore shows up as a refusal, since notes sealed
  // earlier would no longer open either.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), 100000, EVP_sha256(), 32, key);
  std::string plain(sealed.size() - 16, '\0');
  unsigned long long length = 0;
  // A nonzero return means the tag did not match. The null pointer and zero length before the
  // nonce stand for empty associated data, so notes must be sealed without any.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                 &length, nullptr, sealed.data(), sealed.size(),
                                                 nullptr, 0, nonce.data(), key) != 0) {
    return "(refused)";
  }
  return plain;
}

TEST(NoteEncryption, RoundTripsAndPayloadShape) {
  ASSERT_GE(sodium_init(), 0);
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) {
    large += "line " + std::to_string(i) + " \xC3\xA9\xE6\xBC\xA2\xF0\x9F\x8E\x89\n";
  }
  // 49152 is divisible by three, so a full slice becomes 65536 Base64 characters with no padding
  // in the middle of the text. One byte more starts a second slice.
  const std::vector<std::string> contents = {
      "",
      "x",
      "  \tleading and trailing white space\r\n\nsecond line\n\n  ",
      "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x89",
      std::string(49152, 'a'),  // exactly one slice of sealing
      std::string(49153, 'b'),
      large,
  };
  const std::string password = "correct horse battery staple";
  for (const auto& content : contents) {
    const std::string label = "content of " + std::to_string(content.size()) + " bytes";
    auto sealed = crypto::encrypt_content(content, password);
    ASSERT_TRUE(sealed) << label;
    const auto& p = sealed.value();
    // 16 salt bytes are five groups of three and one byte over, hence 24 characters ending in
    // "=="; the 24 nonce bytes fill 32 characters without padding.
    EXPECT_EQ(p.salt.size(), 24u) << label;
    EXPECT_TRUE(p.salt.ends_with("==")) << label;
    EXPECT_EQ(p.nonce.size(), 32u) << label;
    // Rounds up to whole groups of three: 1 byte of content makes 17 sealed bytes, 6 groups and 24
    // characters.
    EXPECT_EQ(p.encrypted_content.size(), 4 * ((content.size() + 16 + 2) / 3)) << label;
    EXPECT_EQ(crypto::base64_decode(p.encrypted_content).value().size(), content.size() + 16);
    EXPECT_EQ(open_independently(p, password), content) << label;

    auto opened = crypto::decrypt_content(p.encrypted_content, p.salt, p.nonce, password);
    ASSERT_TRUE(opened) << label << ": " << opened.error().message();
    EXPECT_EQ(opened.value(), content) << label;

    // The same content and password must get a new salt and nonce. Under a repeated key and nonce
    // the cipher would produce the same keystream, and two sealed texts would reveal how their
    // contents differ.
    auto again = crypto::encrypt_content(content, password);
    ASSERT_TRUE(again);
    EXPECT_NE(again.value().encrypted_content, p.encrypted_content) << label;
    EXPECT_NE(again.value().salt, p.salt) << label;
    EXPECT_NE(again.value().nonce, p.nonce) << label;
  }
}

// Sealing in place leaves the sealed bytes where the content was, and
// opening in place leaves the text where the Base64 text began: both equal
// what the copying forms give.
TEST(NoteEncryption, InPlaceFormsMatchTheCopyingOnes) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{2} << 20}) {
    std::string content(size, 'n');
    for (std::size_t i = 0; i < size; i += 13) {
      content[i] = static_cast<char>('a' + i % 26);
    }
    std::vector<std::uint8_t> buffer(content.begin(), content.end());
    // The caller provides the room for the tag: the last 16 bytes are not content, and empty
    // content still needs a buffer of 16.
    buffer.resize(size + crypto::TAG_LENGTH);
    auto sealed = crypto::encrypt_content_in_place(buffer, "pw");
    ASSERT_TRUE(sealed) << size;
    // Sealing in place returns just the salt and nonce; the ciphertext and tag are in `buffer`.
    const crypto::EncryptedPayload payload{crypto::base64_encode(buffer), sealed.value().salt,
                                           sealed.value().nonce};
    EXPECT_EQ(open_independently(payload, "pw"), content) << size;

    std::string text = payload.encrypted_content;
    auto opened = crypto::decrypt_content_in_place(text, payload.salt, payload.nonce, "pw");
    ASSERT_TRUE(opened) << size << ": " << opened.error().message();
    // The result is the length of the text at the front, as the Base64 form took more room than
    // the text needs.
    EXPECT_EQ(text.substr(0, opened.value()), content) << size;
  }
}

// What opening in place produced is wiped when it fails: with a wrong
// password (the cipher has run before the tag is refused) and when the text
// is not UTF-8.
TEST(NoteDecryption, FailedOpeningInPlaceWipesWhatItProduced) {
  // One content serves both failures: "wrong" is stopped by the tag, while "pw" passes the tag and
  // fails on the byte 0xFF, which UTF-8 does not allow anywhere.
  const std::string content = "a secret note \xFF that is not UTF-8";
  auto sealed = crypto::encrypt_content(content, "pw");
  ASSERT_TRUE(sealed);
  const auto& p = sealed.value();
  for (const char* password : {"wrong", "pw"}) {
    // Opening overwrites the Base64 text, so each password starts from a fresh copy.
    std::string text = p.encrypted_content;
    auto opened = crypto::decrypt_content_in_place(text, p.salt, p.nonce, password);
    ASSERT_FALSE(opened) << password;
    EXPECT_EQ(text.substr(0, content.size()), std::string(content.size(), '\0')) << password;
  }
}

// Opening in two steps: a password that does not open the note (or a
// changed byte) leaves the sealed bytes as they were, so that the right
// password still opens them; none of the note's text is left in between.
TEST(NoteDecryption, FailedOpeningLeavesTheSealedBytesForAnotherTry) {
  const std::string content = "the note's text, long enough to span a few blocks of the cipher";
  auto sealed = crypto::encrypt_content(content, "right");
  ASSERT_TRUE(sealed);
  const auto& p = sealed.value();
  std::string text = p.encrypted_content;
  // The decoded note's sealed bytes lie inside `text`, where the opened text later appears. The
  // string must stay alive and keep its size for as long as the note is used.
  auto note = crypto::decode_note_in_place(text, p.salt, p.nonce);
  ASSERT_TRUE(note) << note.error().message();
  const std::vector<std::uint8_t> before(note.value().sealed.begin(), note.value().sealed.end());
  for (const char* password : {"wrong", "", "right "}) {
    auto opened = crypto::open_note_in_place(note.value(), password);
    // There are two levels here: the outer result succeeds, and an empty value inside says that
    // the password did not fit. A wrong password is thus no error and can be followed by another
    // try.
    ASSERT_TRUE(opened) << password;
    EXPECT_FALSE(opened.value()) << password;
    EXPECT_EQ(std::vector<std::uint8_t>(note.value().sealed.begin(), note.value().sealed.end()),
              before)
        << password;
  }
  // A changed byte, with the right password: the cipher produced the text
  // before the tag was refused, and it is gone again.
  note.value().sealed[3] ^= 1;
  auto altered = crypto::open_note_in_place(note.value(), "right");
  ASSERT_TRUE(altered);
  EXPECT_FALSE(altered.value());
  // Flipping the same bit again restores the byte, so the comparison with `before` shows what the
  // failed attempt itself left behind.
  note.value().sealed[3] ^= 1;
  EXPECT_EQ(std::vector<std::uint8_t>(note.value().sealed.begin(), note.value().sealed.end()),
            before);

  // The same decoded note, after four refused attempts, without decoding the Base64 again.
  auto opened = crypto::open_note_in_place(note.value(), "right");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened.value());
  EXPECT_EQ(text.substr(0, *opened.value()), content);
}

TEST(NoteEncryption, AnyPasswordBytesAsGiven) {
  const std::string long_password(300, 'a');
  // The empty password is accepted like the others, and 300 bytes exceed HMAC's 64-byte block.
  for (const std::string& password : {std::string(), long_password, std::string("\xC3\xA9")}) {
    auto sealed = crypto::encrypt_content("note", password);
    ASSERT_TRUE(sealed);
    const auto& p = sealed.value();
    auto opened = crypto::decrypt_content(p.encrypted_content, p.salt, p.nonce, password);
    ASSERT_TRUE(opened) << password.size();
    EXPECT_EQ(opened.value(), "note");
  }
  // "é" precomposed seals; "e" with a combining accent does not open it.
  auto sealed = crypto::encrypt_content("note", "\xC3\xA9");
  ASSERT_TRUE(sealed);
  const auto& p = sealed.value();
  // Passwords are not normalised: the bytes c3 a9 and 65 cc 81 look alike on screen but derive
  // different keys.
  EXPECT_EQ(failure(crypto::decrypt_content(p.encrypted_content, p.salt, p.nonce, "e\xCC\x81")),
            (std::vector<std::string>{DECRYPT_FAILURE, DECRYPT_CAUSE}));
}

TEST(NoteDecryption, AnyChangedByteOrWrongPasswordIsRefused) {
  const std::string password = "pw";
  auto sealed = crypto::encrypt_content("note text", password);
  ASSERT_TRUE(sealed);
  const auto& p = sealed.value();
  // Changes are made to decoded bytes and encoded again, so the Base64 stays valid and the refusal
  // comes from the tag, not from decoding.
  const auto sealed_bytes = crypto::base64_decode(p.encrypted_content).value();
  const auto salt = crypto::base64_decode(p.salt).value();
  const auto nonce = crypto::base64_decode(p.nonce).value();
  const std::vector<std::string> refused = {DECRYPT_FAILURE, DECRYPT_CAUSE};

  EXPECT_EQ(failure(crypto::decrypt_content(p.encrypted_content, p.salt, p.nonce, "pW")), refused);
  EXPECT_EQ(failure(crypto::decrypt_content(p.encrypted_content, p.salt, p.nonce, "pw ")), refused);
  // The 9 content bytes make 25 sealed ones: indexes 0 to 8 alter the ciphertext and 9 to 24 the
  // tag.
  for (std::size_t i = 0; i < sealed_bytes.size(); ++i) {
    auto changed = sealed_bytes;
    changed[i] ^= 0x01;
    EXPECT_EQ(
        failure(crypto::decrypt_content(crypto::base64_encode(changed), p.salt, p.nonce, password)),
        refused)
        << "sealed byte " << i;
  }
  // A changed salt keeps its length and passes that check, but derives another key, under which
  // the tag no longer fits.
  for (std::size_t i = 0; i < salt.size(); ++i) {
    auto changed = salt;
    changed[i] ^= 0x80;
    EXPECT_EQ(failure(crypto::decrypt_content(p.encrypted_content, crypto::base64_encode(changed),
                                              p.nonce, password)),
              refused)
        << "salt byte " << i;
  }
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    auto changed = nonce;
    changed[i] ^= 0x10;
    EXPECT_EQ(failure(crypto::decrypt_content(p.encrypted_content, p.salt,
                                              crypto::base64_encode(changed), password)),
              refused)
        << "nonce byte " << i;
  }
  // Sealed bytes too short to hold a tag fail the same way, not as a decoding error.
  for (std::size_t length = 0; length < 16; ++length) {
    EXPECT_EQ(
        failure(crypto::decrypt_content(crypto::base64_encode(std::vector<std::uint8_t>(length, 1)),
                                        p.salt, p.nonce, password)),
        refused)
        << length;
  }
}

TEST(NoteDecryption, FirstFailingStepIsReported) {
  const auto b64 = [](std::size_t length) {
    return crypto::base64_encode(std::vector<std::uint8_t>(length, 0xAB));
  };
  const std::string sealed = b64(40);
  const std::string salt = b64(16);
  const std::string nonce = b64(24);
  std::string wrapped = b64(100);
  // The encoding of 100 bytes has 136 characters, so the line break falls inside it, at the offset
  // the error must name.
  wrapped.insert(76, "\n");
  std::string stripped = b64(40);
  // 40 bytes leave one over after 13 groups, so the 56 characters end in "==" and 54 remain.
  while (stripped.back() == '=') {
    stripped.pop_back();
  }
  std::string url_safe = b64(40);
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  // Replacing the first character keeps the length valid, so the symbol itself, 95 at offset 0, is
  // what gets reported.
  url_safe = "_" + url_safe.substr(1);

  struct Case {
    std::string encrypted, salt, nonce;
    std::vector<std::string> expected;
  };
  // Several rows hold more than one fault, which pins the order: decode content, salt and nonce,
  // then check the salt's length, then the nonce's, and decrypt last. A 15-byte salt with the
  // nonce "AAAA*" thus reports the nonce's symbol 42. Empty content decodes to no bytes and fails
  // only at decryption.
  const std::vector<Case> cases = {
      {"Zg", "!", "!", {"Failed to decode encrypted content", "Invalid padding"}},
      {wrapped,
       salt,
       nonce,
       {"Failed to decode encrypted content", "Invalid symbol 10, offset 76."}},
      {stripped, salt, nonce, {"Failed to decode encrypted content", "Invalid padding"}},
      {url_safe,
       salt,
       nonce,
       {"Failed to decode encrypted content", "Invalid symbol 95, offset 0."}},
      {sealed, "not base64", b64(12), {"Failed to decode salt", "Invalid symbol 32, offset 3."}},
      {sealed, b64(15), "AAAA*", {"Failed to decode nonce", "Invalid symbol 42, offset 4."}},
      {sealed, b64(15), b64(12), {"Invalid salt length"}},
      {sealed, b64(17), nonce, {"Invalid salt length"}},
      {sealed, salt, b64(12), {"Invalid nonce length"}},
      {sealed, salt, b64(25), {"Invalid nonce length"}},
      {"", salt, nonce, {DECRYPT_FAILURE, DECRYPT_CAUSE}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(crypto::decrypt_content(c.encrypted, c.salt, c.nonce, "pw")), c.expected)
        << c.encrypted << " | " << c.salt << " | " << c.nonce;
  }
}

TEST(NoteDecryption, InvalidUtf8Plaintext) {
  // The content is sealed as bytes, so invalid UTF-8 can be sealed for the test.
  auto sealed = crypto::encrypt_content("abc\xE2\x82", "pw");
  ASSERT_TRUE(sealed);
  const auto& p = sealed.value();
  // The tag is right here, so the error differs from a wrong password. E2 82 begins a three-byte
  // character whose last byte is missing, and index 3 is where it starts, after "abc".
  EXPECT_EQ(failure(crypto::decrypt_content(p.encrypted_content, p.salt, p.nonce, "pw")),
            (std::vector<std::string>{"Decrypted content is not valid UTF-8",
                                      "incomplete utf-8 byte sequence from index 3"}));
}

}  // namespace
