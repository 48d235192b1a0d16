// Percent-encoding and decoding of URL components, with the encode sets
// that decide which bytes each component escapes.
#pragma once

#include <string>
#include <string_view>

namespace url::detail {

// The percent-encode sets. Each set contains the one before it, in this
// order: C0 control, fragment, query, special query, path, userinfo,
// component. Every set contains the C0 controls and every byte above 0x7E,
// so the UTF-8 bytes of a non-ASCII code point are always escaped.
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, writing each byte of `set` as "%XX" (upper-case
// hexadecimal) and every other byte as it is.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);

// Replaces each "%XX" with the byte it names; a "%" without two hexadecimal
// digits after it stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace url::detail
