// The browser pages' rows of the service's route table, over a real SQLite
// store in a temporary directory: which page or asset answers, with which
// headers, and that serving the note page looks nothing up.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "models/json.hpp"
#include "page_routes.hpp"
#include "routes.hpp"
#include "store/store.hpp"
#include "web/assets.hpp"

namespace {

using server::Reply;

// Sends GET and other requests straight into the route table, without a network, and compares the
// replies with the assets that web hands out. The fixture opens a store, builds the table on it
// and then adds the page rows; a test may build the table again under another base path while the
// store stays. The fixed clock keeps time from expiring a note during a test, so a 410 here can
// only come from spent views.
class FixedClock final : public server::Clock {
 public:
  std::int64_t unix_seconds() override { return 1700000000; }
  std::chrono::steady_clock::time_point steady() override { return {}; }
};

// Gives the value of the first header whose name matches exactly, case included. A missing header
// gives "", so comparing with a non-empty text also proves that the header is there.
std::string header(const Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) {
      return value;
    }
  }
  return "";
}

class PageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pages-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable
    // string and is copied to directory_ only afterwards. A fatal failure here skips the test
    // body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    auto opened = store::open(directory_ + "/notes.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
    make_routes("");
  }
  void TearDown() override {
    // The table was built on *store_, so it goes first; the store goes before the directory that
    // holds its database file.
    routes_.reset();
    store_.reset();
    std::filesystem::remove_all(directory_);
  }

  void make_routes(const std::string& base_path) {
    routes_ = std::make_unique<server::Routes>(*store_, base_path, server::NoteLimits{}, clock_,
                                               limiter_);
    server::add_page_routes(*routes_);
  }

  // The request holds only views of the arguments. A target joined in the call, such as "/view/" +
  // id, lives until the call returns, which covers the handling.
  Reply call(std::string_view method, std::string_view target, std::string_view body = "") {
    return routes_->handle(server::Request{method, target, body, "192.0.2.1"});
  }

  std::string directory_;
  std::unique_ptr<store::Store> store_;
  FixedClock clock_;
  server::RateLimiter limiter_{0, 1};
  std::unique_ptr<server::Routes> routes_;
};

// Compares the whole policy text, so reordering its directives fails as much as loosening one. A
// failure is reported here without the target, because this helper isn't told it.
void expect_page_headers(const Reply& reply, std::string_view content_type) {
  EXPECT_EQ(header(reply, "Content-Type"), content_type);
  EXPECT_EQ(header(reply, "Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(header(reply, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(reply, "X-Robots-Tag"), "noindex, nofollow");
}

TEST_F(PageRoutesTest, EachAddressGetsItsPageOrAsset) {
  struct Case {
    const char* target;
    const web::Asset& asset;
    const char* route;
    const char* caching;
  };
  // The query is left out of the match: "/?from=chat" answers as "/". The route expected is the
  // pattern and not the address, so both note addresses give "/view/{id}". Pages must not be
  // stored by a cache, while assets may be kept for 300 seconds.
  const Case cases[] = {
      {"/", web::create_page(), "/", "no-store"},
      {"/?from=chat", web::create_page(), "/", "no-store"},
      {"/view/abc123DEF456", web::view_page(), "/view/{id}", "no-store"},
      {"/view/abc123DEF456?utm=x", web::view_page(), "/view/{id}", "no-store"},
      {"/assets/view-page.js", *web::find_asset("view-page.js"), "/assets/{path...}",
       "public, max-age=300"},
      {"/assets/chacha.js", *web::find_asset("chacha.js"), "/assets/{path...}",
       "public, max-age=300"},
      {"/assets/page.css", *web::find_asset("page.css"), "/assets/{path...}",
       "public, max-age=300"},
  };
  for (const Case& c : cases) {
    const Reply reply = call("GET", c.target);
    ASSERT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.body.view(), c.asset.body) << c.target;
    EXPECT_EQ(reply.route, c.route) << c.target;
    EXPECT_EQ(header(reply, "Cache-Control"), c.caching) << c.target;
    expect_page_headers(reply, c.asset.content_type);
  }
}

// The note allows a single view, so one lookup that counted as a view while serving the page would
// turn the first API read below from 200 into 410.
TEST_F(PageRoutesTest, TheNotePageIsTheSameForEveryIdAndSpendsNoView) {
  const Reply created =
      call("POST", "/api/v1/notes",
           R"({"encrypted_content":"AAAAAAAAAAAAAAAAAAAAAA==","salt":"AAAAAAAAAAAAAAAAAAAAAA==",)"
           R"("nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","content_type":"markdown",)"
           R"("expires_in_days":null,"max_views":1})");
  ASSERT_EQ(created.status, 201u);
  auto read = models::from_json<models::CreateNoteResponse>(std::string(created.body.view()));
  ASSERT_TRUE(std::holds_alternative<models::CreateNoteResponse>(read));
  const std::string id = std::get<models::CreateNoteResponse>(read).id;

  const Reply existing = call("GET", "/view/" + id);
  const Reply missing = call("GET", "/view/NoSuchNote12");
  EXPECT_EQ(existing.status, 200u);
  // Equal bodies and headers mean that the page doesn't tell whether an id exists.
  EXPECT_EQ(existing.body.view(), missing.body.view());
  EXPECT_EQ(existing.headers, missing.headers);

  // The one view of the note is still there.
  EXPECT_EQ(call("GET", "/api/v1/notes/" + id).status, 200u);
  // The second read shows that the limit of one was in force, without which the 200 before it
  // would prove nothing.
  EXPECT_EQ(call("GET", "/api/v1/notes/" + id).status, 410u);
}

TEST_F(PageRoutesTest, OtherAddressesAndMethodsAreRefused) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // An {id} is one non-empty segment, so "/view/" and "/view/abc/def" match no page. The page's
  // own file can't be fetched as an asset, neither by name nor through "..". A known address with
  // a wrong method gives 405 instead of 404.
  const Case cases[] = {
      {"GET", "/assets/no-such.js", 404},
      {"GET", "/assets/", 404},
      {"GET", "/assets/../view.html", 404},
      {"GET", "/assets/view.html", 404},
      {"GET", "/view/", 404},
      {"GET", "/view/abc/def", 404},
      {"GET", "/index.html", 404},
      {"POST", "/", 405},
      {"DELETE", "/view/abc", 405},
      {"PUT", "/assets/page.css", 405},
  };
  for (const Case& c : cases) {
    const Reply reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // Refusals are JSON even under the page addresses, unlike the pages themselves.
    EXPECT_EQ(header(reply, "Content-Type"), "application/json") << c.target;
  }
}

TEST_F(PageRoutesTest, UnderABasePathTheBaseWithoutSlashLeadsToTheBaseWithOne) {
  // Replaces the table that SetUp built for the empty base path.
  make_routes("/notes");
  const Reply bare = call("GET", "/notes");
  EXPECT_EQ(bare.status, 308u);
  EXPECT_EQ(header(bare, "Location"), "/notes/");
  EXPECT_EQ(call("GET", "/notes/").body.view(), web::create_page().body);
  EXPECT_EQ(call("GET", "/notes/view/abc").body.view(), web::view_page().body);
  EXPECT_EQ(call("GET", "/notes/assets/page.css").status, 200u);
  // With a base path set, the address without it is no longer served.
  EXPECT_EQ(call("GET", "/view/abc").status, 404u);
}

}  // namespace
