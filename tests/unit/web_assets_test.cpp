/*
 * Compares the bodies and content types that the web module returns with the source files under
 * QUILLVAULT_WEB_DIR, read when the tests run, and checks that lookups of other names give null.
 */
#include "web/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// A file that cannot be opened is reported with its path but does not stop the test: it then reads
// as an empty string. Binary mode keeps line endings unchanged for the byte comparison.
std::string read_source(const std::string& path) {
  std::ifstream file(std::string(QUILLVAULT_WEB_DIR) + "/" + path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, PagesAreTheFilesOfWebPagesByteForByte) {
  EXPECT_EQ(web::create_page().body, read_source("pages/index.html"));
  EXPECT_EQ(web::create_page().content_type, "text/html; charset=utf-8");
  EXPECT_EQ(web::view_page().body, read_source("pages/view.html"));
  EXPECT_EQ(web::view_page().content_type, "text/html; charset=utf-8");
}

TEST(WebAssets, EachAssetIsItsFileWithItsContentType) {
  struct Case {
    const char* name;
    const char* source;
    const char* content_type;
  };
  // Names are flat whatever the source's directory: "chacha.js" is read from
  // vendor/noble-ciphers/chacha.js.
  const Case cases[] = {
      {"view-page.js", "assets/view-page.js", "text/javascript; charset=utf-8"},
      {"create-page.js", "assets/create-page.js", "text/javascript; charset=utf-8"},
      {"note-crypto.js", "assets/note-crypto.js", "text/javascript; charset=utf-8"},
      {"page.css", "assets/page.css", "text/css; charset=utf-8"},
      {"icon.svg", "assets/icon.svg", "image/svg+xml"},
      {"chacha.js", "vendor/noble-ciphers/chacha.js", "text/javascript; charset=utf-8"},
      {"utils.js", "vendor/noble-ciphers/utils.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const web::Asset* asset = web::find_asset(c.name);
    // Fatal, unlike the EXPECT checks, because the next lines dereference the pointer.
    ASSERT_NE(asset, nullptr) << c.name;
    EXPECT_EQ(asset->name, c.name);
    EXPECT_EQ(asset->body, read_source(c.source)) << c.name;
    EXPECT_EQ(asset->content_type, c.content_type) << c.name;
  }
}

// Lookup is exact: "Chacha.js" differs from a known name by case alone, "chacha.js/" by a trailing
// slash.
TEST(WebAssets, NamesOutsideTheSetFindNothing) {
  for (const char* name : {"", "index.html", "view.html", "LICENSE", "Chacha.js", "chacha.js/",
                           "../chacha.js", "assets/chacha.js", "zzz.js"}) {
    EXPECT_EQ(web::find_asset(name), nullptr) << name;
  }
}

}  // namespace
