// The random texts that the service hands out: note and report IDs, deletion
// tokens and image tokens, all drawn from the kernel's random source.
//
// Every text is made of ASCII letters and digits only, so that an ID never
// starts with "-" (which a command line would take for an option) and a token
// needs no escaping in a URL, a fragment or a JSON string.
#pragma once

#include <cstddef>
#include <string>

#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace server {

inline constexpr std::size_t ID_LENGTH = 12;              // 62^12: about 71 bits
inline constexpr std::size_t DELETION_TOKEN_LENGTH = 32;  // about 190 bits
inline constexpr std::size_t IMAGE_TOKEN_LENGTH = 32;

// `length` letters and digits, each uniformly drawn.
Result<std::string> random_alphanumeric(std::size_t length);
Result<secret::Text> random_secret_alphanumeric(std::size_t length);

// Whether `text` has the form of the IDs above: ID_LENGTH letters and digits.
bool is_note_id(std::string_view text);

}  // namespace server
