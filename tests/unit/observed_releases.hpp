// A test fixture that watches the wiping allocator give blocks back: every
// block released while a test runs is counted, and so is every one that still
// held a non-zero byte when the allocator got it back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "support/secret.hpp"

struct Releases {
  int count = 0;
  int dirty = 0;
  const void* last = nullptr;  // the block released last
};
inline Releases releases;

inline void record_release(const void* block, std::size_t usable_size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  ++releases.count;
  releases.last = block;
  if (!std::all_of(bytes, bytes + usable_size, [](unsigned char b) { return b == 0; })) {
    ++releases.dirty;
  }
}

class ObservedReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    releases = {};
    secret::observe_releases(&record_release);
  }
  void TearDown() override { secret::observe_releases(nullptr); }
};
