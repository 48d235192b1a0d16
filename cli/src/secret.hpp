// Wiping secrets from memory once they are no longer needed.
#pragma once

#include <openssl/crypto.h>

#include <optional>
#include <string>

namespace secret {

// Overwrites the text's bytes and releases its memory.
inline void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  std::string().swap(text);
}

// Wipes the given texts when the scope that owns them ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(&text) {}
  explicit WipeOnExit(std::optional<std::string>& text) : optional_(&text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (text_ != nullptr) {
      wipe(*text_);
    }
    if (optional_ != nullptr && optional_->has_value()) {
      wipe(**optional_);
    }
  }

 private:
  std::string* text_ = nullptr;
  std::optional<std::string>* optional_ = nullptr;
};

}  // namespace secret
