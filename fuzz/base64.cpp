// The strict Base64 codec.
//
// Properties: decoding the encoding of any bytes gives the bytes back; a text
// that decodes re-encodes to itself (only the canonical padded form is
// accepted); a refused text carries one of the fixed error texts, naming a
// byte that is really at the offset it names; the codec on caller-provided
// buffers agrees with the one that allocates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "crypto/crypto.hpp"

namespace {

// Reads a decimal number that makes up all of `text`.
std::optional<std::size_t> read_decimal(std::string_view text) {
  if (text.empty() || text.size() > 12 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// "<prefix><byte>, offset <offset>." naming the byte at that offset of `text`.
bool names_byte_at_offset(std::string_view message, std::string_view prefix,
                          std::string_view text) {
  if (!message.starts_with(prefix) || !message.ends_with('.')) {
    return false;
  }
  const std::string_view rest = message.substr(prefix.size(), message.size() - prefix.size() - 1);
  const std::size_t comma = rest.find(", offset ");
  if (comma == std::string_view::npos) {
    return false;
  }
  const auto byte = read_decimal(rest.substr(0, comma));
  const auto offset = read_decimal(rest.substr(comma + 9));
  return byte && offset && *offset < text.size() &&
         static_cast<unsigned char>(text[*offset]) == *byte;
}

bool is_decoder_error(std::string_view message, std::string_view text) {
  return message == "Invalid padding" ||
         message == "Invalid input length: " + std::to_string(text.size()) ||
         names_byte_at_offset(message, "Invalid symbol ", text) ||
         names_byte_at_offset(message, "Invalid last symbol ", text);
}

void check_round_trip(std::span<const std::uint8_t> bytes) {
  const std::string text = crypto::base64_encode(bytes);
  FUZZ_CHECK(text.size() == crypto::base64_encoded_length(bytes.size()));
  FUZZ_CHECK(crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                    bytes.size())) == text);
  std::string into(text.size(), '\0');
  crypto::base64_encode_into(bytes, into);
  FUZZ_CHECK(into == text);

  const Result<std::vector<std::uint8_t>> decoded = crypto::base64_decode(text);
  FUZZ_CHECK(decoded.ok());
  FUZZ_CHECK(
      std::equal(decoded.value().begin(), decoded.value().end(), bytes.begin(), bytes.end()));
}

void check_decode(std::string_view text) {
  const Result<std::vector<std::uint8_t>> decoded = crypto::base64_decode(text);
  std::vector<std::uint8_t> buffer(crypto::base64_decoded_capacity(text.size()));
  const Result<std::size_t> into = crypto::base64_decode_into(text, buffer);
  FUZZ_CHECK(decoded.ok() == into.ok());
  if (decoded) {
    FUZZ_CHECK(crypto::base64_encode(decoded.value()) == text);
    FUZZ_CHECK(into.value() == decoded.value().size());
    FUZZ_CHECK(std::equal(decoded.value().begin(), decoded.value().end(), buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(into.value())));
  } else {
    FUZZ_CHECK(decoded.error().causes().empty());
    FUZZ_CHECK(is_decoder_error(decoded.error().message(), text));
    FUZZ_CHECK(into.error().message() == decoded.error().message());
  }

  // Decoding in place, into the buffer that holds the text: the same bytes or
  // the same refusal.
  std::string in_place(text);
  const Result<std::size_t> same = crypto::base64_decode_into(
      in_place, std::span(reinterpret_cast<std::uint8_t*>(in_place.data()), in_place.size()));
  FUZZ_CHECK(same.ok() == decoded.ok());
  if (decoded) {
    FUZZ_CHECK(same.value() == decoded.value().size());
    FUZZ_CHECK(std::equal(decoded.value().begin(), decoded.value().end(),
                          reinterpret_cast<const std::uint8_t*>(in_place.data())));
  } else {
    FUZZ_CHECK(same.error().message() == decoded.error().message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(std::span(data, size));
  check_decode(fuzz::as_text(data, size));
  return 0;
}
