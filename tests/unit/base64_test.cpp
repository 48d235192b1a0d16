#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>

#include "crypto/crypto.hpp"
#include "crypto_test_support.hpp"

namespace {

using crypto_test::as_bytes;
using crypto_test::from_hex;

// The decoder's verdict on `text`; decoding in place, over the text itself,
// must reach the same verdict and the same bytes.
std::string decode_error(std::string_view text) {
  auto decoded = crypto::base64_decode(text);
  std::string in_place(text);
  auto decoded_in_place = crypto::base64_decode_into(
      in_place, std::span(reinterpret_cast<std::uint8_t*>(in_place.data()), in_place.size()));
  const std::string verdict = decoded ? std::string("(accepted)") : decoded.error().message();
  EXPECT_EQ(decoded_in_place ? std::string("(accepted)") : decoded_in_place.error().message(),
            verdict)
      << "in place: " << text;
  if (decoded && decoded_in_place) {
    EXPECT_EQ(
        std::vector<std::uint8_t>(in_place.begin(), in_place.begin() + decoded_in_place.value()),
        decoded.value())
        << "in place: " << text;
  }
  return verdict;
}

TEST(Base64, RfcVectorsBothWays) {
  simdjson::dom::parser parser;
  std::size_t count = 0;
  for (simdjson::dom::element v : crypto_test::load_vectors(parser, "vectors.json")["base64"]) {
    const auto bytes = from_hex(std::string_view(v["input"]));
    const std::string_view text = v["base64"];
    EXPECT_EQ(crypto::base64_encode(bytes), text);
    auto decoded = crypto::base64_decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
    EXPECT_EQ(decoded.value(), bytes) << text;
    ++count;
  }
  EXPECT_EQ(count, 7u);
}

TEST(Base64, RefusalsCarryExactTexts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Missing or surplus padding.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYmE", "Invalid padding"},
      {"AB=", "Invalid padding"},  // padding is judged before the unused bits
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=A", "Invalid symbol 61, offset 2."},  // a symbol after "=" is reported at the "="
      // A last group of one symbol.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // Characters outside the alphabet.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"*AAA\n", "Invalid symbol 10, offset 4."},  // a stray last character is reported first
      {"*AAAA", "Invalid symbol 42, offset 0."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\r\nZm9v", "Invalid symbol 13, offset 4."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      {"Zm9vYm_y", "Invalid symbol 95, offset 6."},
      {"\xff", "Invalid symbol 255, offset 0."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      // Non-zero unused bits in the last symbol.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF/", "(accepted)"},
      {"//8=", "(accepted)"},
      {"//9=", "Invalid last symbol 57, offset 2."},
      {"", "(accepted)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Base64, FirstRefusedCharacterIsFoundInLongInput) {
  std::vector<std::uint8_t> bytes(3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  const std::string valid = crypto::base64_encode(bytes);  // 4000 characters, no padding
  for (std::size_t offset : {0, 1, 2, 3, 4, 1000, 2047, 3995, 3996, 3997}) {
    const unsigned char refused[] = {'\n', '-', '=', 0x80};
    for (unsigned char bad : refused) {
      std::string text = valid;
      text[offset] = static_cast<char>(bad);
      // A later refused character changes nothing.
      text[3998] = '!';
      EXPECT_EQ(decode_error(text), "Invalid symbol " + std::to_string(bad) + ", offset " +
                                        std::to_string(offset) + ".")
          << offset << " " << int{bad};
    }
  }
}

// In place, the input is decoded a chunk at a time; the first refused
// character is still found and named in any chunk.
TEST(Base64, FirstRefusedCharacterIsFoundInPlaceInAnyChunk) {
  std::vector<std::uint8_t> bytes(15000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 11 + 5);
  }
  // 20000 characters: in place, the first three chunks' bytes overlap their
  // own characters, the later ones' do not.
  const std::string valid = crypto::base64_encode(bytes);
  EXPECT_EQ(decode_error(valid), "(accepted)");
  for (std::size_t offset : {4095, 4096, 4100, 8191, 8192, 12287, 12288, 16384, 19995}) {
    std::string text = valid;
    text[offset] = '*';
    text[19996] = '!';
    EXPECT_EQ(decode_error(text), "Invalid symbol 42, offset " + std::to_string(offset) + ".")
        << offset;
  }
}

// Any range of a text written piece by piece is that range of the whole text.
TEST(Base64, EveryRangeOfTheTextIsEncodedAlone) {
  for (std::size_t length = 0; length <= 13; ++length) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < length; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(0xF7 - i * 29));
    }
    const std::string text = crypto::base64_encode(bytes);
    for (std::size_t offset = 0; offset <= text.size(); ++offset) {
      for (std::size_t count = 0; offset + count <= text.size(); ++count) {
        std::string range(count, '?');
        crypto::base64_encode_range(bytes, offset, range);
        EXPECT_EQ(range, text.substr(offset, count)) << length << " " << offset << " " << count;
      }
    }
  }
}

// Encoding equals OpenSSL's; on ASCII input, decoding accepts and refuses
// exactly what libsodium's strict decoder does (padded standard alphabet, no
// characters skipped) and yields the same bytes.
TEST(Base64, AgreesWithOtherImplementations) {
  std::mt19937 random(20240611);
  auto byte = [&] { return static_cast<std::uint8_t>(random()); };
  const std::string symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ \n";
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes(random() % 70);
    for (auto& b : bytes) {
      b = byte();
    }
    const std::string text = crypto::base64_encode(bytes);
    std::string reference(crypto::base64_encoded_length(bytes.size()) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), bytes.data(),
                    static_cast<int>(bytes.size()));
    reference.pop_back();
    ASSERT_EQ(text, reference);

    std::string damaged = text;
    switch (round % 8) {
      case 0:
        break;  // valid as it is
      case 1:
        if (!damaged.empty()) {
          damaged[random() % damaged.size()] = symbols[random() % symbols.size()];
        }
        break;
      case 2:
        if (!damaged.empty()) {
          damaged.erase(random() % damaged.size(), 1);
        }
        break;
      case 3:
        damaged.insert(random() % (damaged.size() + 1), 1, symbols[random() % symbols.size()]);
        break;
      case 4:
        while (!damaged.empty() && damaged.back() == '=') {
          damaged.pop_back();
        }
        break;
      case 5:
        damaged += '=';
        break;
      case 6:
        // Any ASCII byte. (libsodium's decoder takes bytes from 0x80 up for
        // symbols, so it cannot judge those; the refusal table covers them.)
        if (!damaged.empty()) {
          damaged[random() % damaged.size()] = static_cast<char>(byte() & 0x7F);
        }
        break;
      case 7:
        // Changes the last symbol before the padding: often sets unused bits.
        if (!damaged.empty()) {
          std::size_t last = damaged.find_last_not_of('=');
          damaged[last] = symbols[random() % 64];
        }
        break;
    }
    auto ours = crypto::base64_decode(damaged);
    std::vector<std::uint8_t> theirs(damaged.size() + 1);
    std::size_t theirs_length = 0;
    const bool theirs_ok =
        sodium_base642bin(theirs.data(), theirs.size(), damaged.data(), damaged.size(), nullptr,
                          &theirs_length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    ASSERT_EQ(ours.ok(), theirs_ok) << "input: " << damaged;
    if (theirs_ok) {
      theirs.resize(theirs_length);
      ASSERT_EQ(ours.value(), theirs) << "input: " << damaged;
      ++accepted;
    } else {
      ++refused;
    }
  }
  // Both outcomes were exercised in earnest.
  EXPECT_GT(accepted, 5000u);
  EXPECT_GT(refused, 5000u);
}

TEST(Base64, LargeBuffersRoundTrip) {
  for (std::size_t size :
       {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + 2}) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(static_cast<unsigned>(size));
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(random());
    }
    const std::string text = crypto::base64_encode(bytes);
    std::string reference(text.size() + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), bytes.data(),
                    static_cast<int>(bytes.size()));
    reference.pop_back();
    EXPECT_EQ(text, reference);
    auto decoded = crypto::base64_decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), bytes);
  }
  EXPECT_EQ(crypto::base64_encode(std::string_view("foob")), "Zm9vYg==");
  EXPECT_EQ(crypto::base64_decode("Zm9vYg==").value(), as_bytes("foob"));
}

}  // namespace
