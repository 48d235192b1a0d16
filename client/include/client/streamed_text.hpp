// Text that is written while a request is sent instead of being held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace client {

// Its length, known before anything is sent, and a function that writes its
// characters [offset, offset + out.size()) into `out`, piece by piece as
// libcurl's send buffer asks for them. It is a whole request body (the HTTP
// layer's, whose length is the content-length; a redirect that keeps the body
// asks for the same characters again) or the text of one string field of a
// request (create_note, where it must need no JSON escapes).
struct StreamedText {
  std::size_t length = 0;
  std::function<void(std::size_t offset, std::span<char> out)> write;
};

}  // namespace client
