// The service's routes as request -> reply over a real SQLite store in a
// temporary directory (and over a store that fails, for the failure
// replies), with a clock that the tests move.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "forwarded.hpp"
#include "identifiers.hpp"
#include "models/json.hpp"
#include "routes.hpp"
#include "store/store.hpp"

namespace {

using server::Reply;
using server::Request;

// Hands requests to the route table and checks the status, headers and body of the reply, and in
// places what the store holds afterwards. Most tests share a fixture with a fresh store per test,
// a clock that moves only when a test adds seconds to it, and a limiter that lets creates through;
// the tests for rate limits and store failures bring their own limiter or store. Expected times
// are sums on START, so they hold whenever the tests run. The last test leaves the routes aside
// and checks which address counts as the client's.
constexpr std::int64_t START = 1700000000;
// The Base64 forms of 16, 24 and 16 zero bytes.
const std::string SALT = "AAAAAAAAAAAAAAAAAAAAAA==";
const std::string NONCE = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Sixteen bytes are also the least that a create accepts as encrypted_content, so this is the
// shortest valid note.
const std::string SEALED = "AAAAAAAAAAAAAAAAAAAAAA==";

class FakeClock final : public server::Clock {
 public:
  std::int64_t unix_seconds() override { return now; }
  // Derived from the same number as the wall time, so one step of the clock moves note expiry and
  // the refill of the limiter together.
  std::chrono::steady_clock::time_point steady() override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now));
  }
  std::int64_t now = START;
};

// A store whose every operation fails, as a database that went away or a
// full disk does.
class FailingStore final : public store::Store {
 public:
  // Chooses between the two kinds of failure that the routes answer differently: 507 when the
  // storage is full, 503 when the store can't be reached.
  explicit FailingStore(bool full) : full_(full) {}
  // The inner text is the detail that must turn up in the reply's problem and not in its body.
  ErrorChain failure() const {
    return full_ ? store::storage_full_error({"disk full"})
                 : store::unavailable_error({"connection refused"});
  }
  Result<store::CreateOutcome> create_note(const store::NewNote&) override { return failure(); }
  Result<store::ViewResult> view_note(std::string_view, std::int64_t) override { return failure(); }
  Result<store::DeleteOutcome> delete_note(std::string_view, const store::TokenDigest&,
                                           std::int64_t) override {
    return failure();
  }
  Result<bool> remove_note(std::string_view) override { return failure(); }
  Status add_report(const store::Report&) override { return failure(); }
  Status add_message(const store::Message&) override { return failure(); }
  Result<std::vector<store::Report>> reports() override { return failure(); }
  Result<std::vector<store::Message>> messages() override { return failure(); }
  Result<store::Stats> stats(std::int64_t) override { return failure(); }
  Result<std::size_t> sweep_expired(std::int64_t, std::size_t) override { return failure(); }
  Status check() override { return failure(); }

 private:
  bool full_;
};

// Puts both arguments into the JSON as they are, so a test can pass a value of a wrong type: "7"
// gives the number 7, while "\"7\"" gives a string and "true" a boolean. The defaults give a note
// without expiry or view limit.
std::string note_body(std::string_view expires = "null", std::string_view views = "null") {
  return R"({"encrypted_content":")" + SEALED + R"(","salt":")" + SALT + R"(","nonce":")" + NONCE +
         R"(","content_type":"markdown","expires_in_days":)" + std::string(expires) +
         R"(,"max_views":)" + std::string(views) + "}";
}

// Makes a copy, so the text can be used after a reply that was only a temporary.
std::string body_of(const Reply& reply) {
  return std::string(reply.body.view());
}

// Names are compared exactly and a missing header gives "".
std::string header(const Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) {
      return value;
    }
  }
  return "";
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "routes-test-XXXXXX").string();
    // The pattern is overwritten in place with the name of the new directory, which is why it is
    // copied to directory_ only after this line.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    auto opened = store::open(directory_ + "/notes.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
    make_routes();
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the table uses the store, and the store has its
    // file in the directory.
    routes_.reset();
    store_.reset();
    std::filesystem::remove_all(directory_);
  }

  // Builds a new table over the same store, clock and limiter, so notes created before the call
  // are still there after it. With no arguments it restores the plain table.
  void make_routes(std::string base_path = "", server::NoteLimits limits = {}) {
    routes_ = std::make_unique<server::Routes>(*store_, base_path, limits, clock_, limiter_);
  }

  // The client address matters only to tests of the limiter, so it has a default, the same one for
  // all other calls.
  Reply call(std::string_view method, std::string_view target, std::string_view body = "",
             std::string_view client = "192.0.2.1") {
    return routes_->handle(Request{method, target, body, client});
  }

  // An ASSERT can't be used in a function that returns a value, so the checks only record a
  // failure. If the reply isn't the expected record, std::get then throws and ends the test.
  models::CreateNoteResponse create(std::string_view body) {
    const Reply reply = call("POST", "/api/v1/notes", body);
    EXPECT_EQ(reply.status, 201u) << body_of(reply);
    auto read = models::from_json<models::CreateNoteResponse>(body_of(reply));
    EXPECT_TRUE(std::holds_alternative<models::CreateNoteResponse>(read)) << body_of(reply);
    return std::get<models::CreateNoteResponse>(read);
  }

  std::string directory_;
  std::unique_ptr<store::Store> store_;
  FakeClock clock_;
  // The tests rely on a rate of 0 meaning no limit: several of them create more than one note, or
  // send many creates, from one address in the same second, which a burst of 1 would otherwise
  // refuse.
  server::RateLimiter limiter_{0, 1};
  std::unique_ptr<server::Routes> routes_;
};

TEST_F(RoutesTest, CreatedNoteIsViewedWithItsTwelveFields) {
  const models::CreateNoteResponse created = create(note_body("7", "3"));
  EXPECT_TRUE(server::is_note_id(created.id));
  ASSERT_TRUE(created.deletion_token.has_value());
  EXPECT_EQ(created.deletion_token->size(), 32u);

  const Reply viewed = call("GET", "/api/v1/notes/" + created.id);
  ASSERT_EQ(viewed.status, 200u) << body_of(viewed);
  // The pattern, not the address, so the id of the note doesn't show in it.
  EXPECT_EQ(viewed.route, "/api/v1/notes/{id}");
  auto read = models::from_json<models::NoteResponse>(body_of(viewed));
  ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(read)) << body_of(viewed);
  const auto& note = std::get<models::NoteResponse>(read);
  EXPECT_EQ(note.id, created.id);
  EXPECT_EQ(note.encrypted_content, SEALED);
  EXPECT_EQ(note.salt, SALT);
  EXPECT_EQ(note.nonce, NONCE);
  EXPECT_EQ(note.content_type, models::ContentType::Markdown);
  EXPECT_EQ(note.created_at, START);
  // Seven days are 604800 seconds, so the note made at 1700000000 expires at 1700604800.
  EXPECT_EQ(note.expires_at, START + 7 * 86400);
  // The view being answered is already counted in its own reply.
  EXPECT_EQ(note.view_count, 1);
  EXPECT_EQ(note.max_views, 3);
  EXPECT_EQ(note.image_token.size(), 32u);
  // The image token lasts one hour from the view, whatever the expiry of the note.
  EXPECT_EQ(note.image_token_expires, START + 3600);
  EXPECT_TRUE(note.deletable);
  // The keys in the order of the record.
  EXPECT_TRUE(body_of(viewed).starts_with("{\"id\":"));
  // Fixes the last two keys and the end of the object: 1700000000 + 3600 is 1700003600.
  EXPECT_NE(body_of(viewed).find("\"image_token_expires\":1700003600,\"deletable\":true}"),
            std::string::npos);
}

// The body may arrive inside a larger buffer that has spare bytes before and after it, and the
// request then carries that buffer too. The result must be the same as for a body without one. One
// body is valid and the other has a string where a number belongs, so both the accepting and the
// refusing path are compared.
TEST_F(RoutesTest, BodyInTheListenersFrameReadsAsTheBodyAlone) {
  for (const std::string& body : {note_body("1"), note_body("\"1\"")}) {
    std::string frame(models::READ_HEAD, '\0');
    frame += body;
    frame.append(models::READ_TAIL, '\0');
    // Taken only after the last append, because growing the string can move its bytes and leave an
    // earlier view pointing at the old ones.
    const std::string_view framed_body(frame.data() + models::READ_HEAD, body.size());
    const Reply in_place = routes_->handle(
        Request{"POST", "/api/v1/notes", framed_body, "192.0.2.1", {frame.data(), frame.size()}});
    const Reply copied = call("POST", "/api/v1/notes", body);
    EXPECT_EQ(in_place.status, copied.status) << body;
    // A refusal is compared word for word, which includes the position in the body, so the bytes
    // before the body must not be counted. A created note gets its own id and token, so for 201
    // only the status can be compared.
    if (copied.status == 400) {
      EXPECT_EQ(body_of(in_place), body_of(copied));
    }
  }
}

TEST_F(RoutesTest, ZeroAndNullMeanNeverAndUnlimited) {
  for (const auto& [expires, views] : {std::pair{"null", "null"}, std::pair{"0", "0"}}) {
    const auto created = create(note_body(expires, views));
    // A hundred days are well past the 30 that a create may ask for, so a limit put in silently
    // for null or 0 would have ended the note by now.
    clock_.now += 100 * 86400;
    auto read = models::from_json<models::NoteResponse>(
        body_of(call("GET", "/api/v1/notes/" + created.id)));
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(read));
    EXPECT_EQ(std::get<models::NoteResponse>(read).expires_at, std::nullopt);
    EXPECT_EQ(std::get<models::NoteResponse>(read).max_views, std::nullopt);
  }
}

TEST_F(RoutesTest, RefusedCreates) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string sealed_key = R"({"encrypted_content":")";
  // Each error is a part to be found in the reply, not the whole of it. The bodies fail at
  // different stages: bad JSON and wrong types in the reader, then the ranges and the decoded
  // lengths. For example, -1 doesn't fit the unsigned expires_in_days and fails as a type, while
  // max_views is signed, so its -1 is read and then refused by the range check. "AAAA" decodes to
  // 3 bytes, and a Base64 text that lacks one of its two "=" is refused as well.
  const Case cases[] = {
      {"", "Invalid request body: end of input while parsing a value at line 1 column 1"},
      {"{", "Invalid request body: end of input"},
      {"[]", "invalid type: expected an object, found an array at line 1 column 1"},
      {R"({"encrypted_content":"x"})", "missing field `salt` at line 1 column 25"},
      {R"({"salt":"a","salt":"b"})", "duplicate field `salt` at line 1 column 13"},
      {note_body("\"7\""), "invalid type: expected an unsigned 32-bit integer, found a string"},
      {note_body("-1"), "the number -1 does not fit an unsigned 32-bit integer"},
      {note_body("1.5"), "expected an unsigned 32-bit integer, found the number 1.5"},
      {note_body("null", "true"), "expected a signed 32-bit integer, found the boolean true"},
      {note_body("31"), "expires_in_days must be at most 30"},
      {note_body("null", "101"), "max_views must be at most 100"},
      {note_body("null", "-1"), "max_views must not be negative"},
      {sealed_key + SEALED + R"(","salt":"AAAA","nonce":")" + NONCE +
           R"(","content_type":"markdown","expires_in_days":null,"max_views":null})",
       "salt must be the Base64 form of 16 bytes"},
      {sealed_key + SEALED + R"(","salt":")" + SALT +
           R"(","nonce":"!!!!","content_type":)"
           R"("markdown","expires_in_days":null,)"
           R"("max_views":null})",
       "nonce must be the Base64 form of 24 bytes"},
      {sealed_key + "AAAA" + R"(","salt":")" + SALT + R"(","nonce":")" + NONCE +
           R"(","content_type":"markdown","expires_in_days":null,"max_views":null})",
       "encrypted_content must be the Base64 form of at least 16 bytes"},
      {sealed_key + "AAAAAAAAAAAAAAAAAAAAAA=" + R"(","salt":")" + SALT + R"(","nonce":")" + NONCE +
           R"(","content_type":"markdown","expires_in_days":null,"max_views":null})",
       "encrypted_content must be the Base64 form of at least 16 bytes"},
      {sealed_key + SEALED + R"(","salt":")" + SALT + R"(","nonce":")" + NONCE +
           R"(","content_type":"Markdown","expires_in_days":null,"max_views":null})",
       "unknown content type \"Markdown\""},
  };
  for (const Case& c : cases) {
    const Reply reply = call("POST", "/api/v1/notes", c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    auto read = models::from_json<models::ApiError>(body_of(reply));
    ASSERT_TRUE(std::holds_alternative<models::ApiError>(read)) << body_of(reply);
    // Searches in the error that was read back, where quotes are no longer escaped, so the case
    // with \"Markdown\" can be written plainly.
    EXPECT_NE(std::get<models::ApiError>(read).error.find(c.error), std::string::npos)
        << c.body << "\n"
        << body_of(reply);
    EXPECT_EQ(std::get<models::ApiError>(read).code, "INVALID_REQUEST");
  }
  // None of the refused bodies may have left a note behind.
  EXPECT_EQ(store_->stats(START).value().notes, 0);
}

TEST_F(RoutesTest, ServiceMayRequireAnExpiry) {
  // Only these two limits are changed; the others keep their defaults.
  make_routes("", server::NoteLimits{.max_expiry_days = 7, .allow_no_expiry = false});
  // Both spellings of "never" have to be refused, or 0 would be a way round the rule for null.
  for (const char* never : {"null", "0"}) {
    const Reply reply = call("POST", "/api/v1/notes", note_body(never));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_NE(body_of(reply).find("Notes on this service must expire within 7 days"),
              std::string::npos);
  }
  // The limit itself is allowed: exactly 7 days pass.
  EXPECT_EQ(call("POST", "/api/v1/notes", note_body("7")).status, 201u);
}

TEST_F(RoutesTest, NoteIsGoneAfterItsLastViewAndAfterItsExpiry) {
  const auto once = create(note_body("null", "1"));
  EXPECT_EQ(call("GET", "/api/v1/notes/" + once.id).status, 200u);
  // A note that was used up answers 410 and not 404, so the service still knows that the id
  // existed.
  const Reply again = call("GET", "/api/v1/notes/" + once.id);
  EXPECT_EQ(again.status, 410u);
  EXPECT_EQ(body_of(again), R"({"error":"Note has expired or reached view limit","code":"GONE"})");

  const auto day = create(note_body("1"));
  // The note has no view limit, so only time can end it. It is still served at START + 86399 and
  // gone at START + 86400: the second of expiry no longer belongs to its life.
  clock_.now += 86400 - 1;
  EXPECT_EQ(call("GET", "/api/v1/notes/" + day.id).status, 200u);
  clock_.now += 1;
  EXPECT_EQ(call("GET", "/api/v1/notes/" + day.id).status, 410u);
}

TEST_F(RoutesTest, UnknownNotes) {
  // In turn a well-formed id that was never given out, a malformed id, an address with one segment
  // too many and an empty id. They get the same status, so a malformed id isn't told apart from an
  // unknown one by it.
  for (const char* target : {"/api/v1/notes/AAAAAAAAAAAA", "/api/v1/notes/-short",
                             "/api/v1/notes/AAAAAAAAAAAA/more", "/api/v1/notes/"}) {
    const Reply reply = call("GET", target);
    EXPECT_EQ(reply.status, 404u) << target;
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
  }
}

TEST_F(RoutesTest, DeleteNeedsTheToken) {
  const auto created = create(note_body());
  const std::string target = "/api/v1/notes/" + created.id;
  struct Case {
    std::string body;
    unsigned status;
  };
  // The cases run in this order against one note, and the order matters: the refused attempts must
  // leave the note in place for the right token to delete it with 204, and the same token then
  // finds nothing and gets 404. A token that can't be read is 400, a wrong one 401.
  const Case cases[] = {
      {R"({"deletion_token":42})", 400},
      {"{}", 400},
      {R"({"deletion_token":"not the token"})", 401},
      {R"({"deletion_token":")" + std::string(created.deletion_token->view()) + "\"}", 204},
      {R"({"deletion_token":")" + std::string(created.deletion_token->view()) + "\"}", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("DELETE", target, c.body).status, c.status) << c.body;
  }
  // A deleted note answers 404, unlike a note that expired or ran out of views, which answers 410.
  EXPECT_EQ(call("GET", target).status, 404u);
}

TEST_F(RoutesTest, ReportsAndMessagesAreKept) {
  // The record itself reads without failure; it is the empty list of ids that the route refuses.
  const Reply empty = call("POST", "/api/v1/reports",
                           R"({"note_ids":[],"reason":"spam","description":null,)"
                           R"("reporter_email":null})");
  EXPECT_EQ(empty.status, 400u);
  const Reply wrong = call("POST", "/api/v1/reports", R"({"note_ids":[1],"reason":"spam"})");
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_NE(body_of(wrong).find("expected a string, found the number 1 at line 1 column 14"),
            std::string::npos);

  // Neither id belongs to a note in the store, and "b" isn't even in the form of one, yet the
  // report is accepted: the ids are kept as they were sent.
  const Reply reported = call("POST", "/api/v1/reports",
                              R"({"note_ids":["AAAAAAAAAAAA","b"],"reason":"spam",)"
                              R"("description":"Password: pw","reporter_email":null})");
  ASSERT_EQ(reported.status, 201u) << body_of(reported);
  auto report = models::from_json<models::AbuseReportResponse>(body_of(reported));
  ASSERT_TRUE(std::holds_alternative<models::AbuseReportResponse>(report));
  EXPECT_EQ(std::get<models::AbuseReportResponse>(report).message,
            "Thank you. The report has been received and will be reviewed.");

  const Reply sent = call("POST", "/api/v1/contact",
                          R"({"name":"A","email":"a@example.org","subject":"S","message":"M"})");
  ASSERT_EQ(sent.status, 200u);
  EXPECT_EQ(body_of(sent),
            R"({"message":"Thank you for your message. We will get back to you soon."})");
  EXPECT_EQ(call("POST", "/api/v1/contact", R"({"name":"A"})").status, 400u);

  const auto reports = store_->reports().value();
  // Three reports were sent and one accepted, so the count shows that the refused ones weren't
  // stored. The messages below are counted for the same reason.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].note_ids, (std::vector<std::string>{"AAAAAAAAAAAA", "b"}));
  EXPECT_EQ(reports[0].description, "Password: pw");
  EXPECT_EQ(store_->messages().value().size(), 1u);
}

TEST_F(RoutesTest, PathsMethodsAndBasePath) {
  struct Case {
    std::string base;
    std::string method;
    std::string target;
    unsigned status;
  };
  // "notes/" means the same base as "/notes", as the slashes at its ends are put right. The base
  // must end at a segment, so "/notesx/healthz" isn't under "/notes". A wrong method on a known
  // address gives 405, an unknown address 404.
  const Case cases[] = {
      {"", "GET", "/healthz", 200},
      {"", "GET", "/healthz?probe=1", 200},
      {"", "GET", "/nothing", 404},
      {"", "PUT", "/api/v1/notes", 405},
      {"", "POST", "/api/v1/notes/AAAAAAAAAAAA", 405},
      {"/notes", "GET", "/notes/healthz", 200},
      {"notes/", "GET", "/notes/healthz", 200},
      {"/notes", "GET", "/healthz", 404},
      {"/notes", "GET", "/notesx/healthz", 404},
      {"/notes", "GET", "/notes/api/v1/notes/AAAAAAAAAAAA", 404},
  };
  for (const Case& c : cases) {
    make_routes(c.base);
    const Reply reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.base << " " << c.method << " " << c.target;
    // Checked for errors as well as for successes, because a stored 404 or 405 could otherwise be
    // shown again later.
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
  }
  make_routes();
  const Reply wrong_method = call("PATCH", "/api/v1/notes/AAAAAAAAAAAA");
  // Lists the methods of this address in the order in which its routes are given.
  EXPECT_EQ(header(wrong_method, "Allow"), "GET, DELETE");
}

TEST_F(RoutesTest, CreatesAreLimitedPerAddress) {
  // One create a minute is given back, and at most two are saved up. The table is built by hand
  // because make_routes always takes the fixture's limiter.
  server::RateLimiter limiter(1, 2);
  routes_ = std::make_unique<server::Routes>(*store_, "", server::NoteLimits{}, clock_, limiter);
  EXPECT_EQ(call("POST", "/api/v1/notes", note_body(), "192.0.2.1").status, 201u);
  EXPECT_EQ(call("POST", "/api/v1/notes", note_body(), "192.0.2.1").status, 201u);
  const Reply limited = call("POST", "/api/v1/notes", note_body(), "192.0.2.1");
  EXPECT_EQ(limited.status, 429u);
  // Both creates were spent in the same second, so the next one is a full minute away.
  EXPECT_EQ(header(limited, "Retry-After"), "60");
  // Another address has its own allowance and isn't held up by the first.
  EXPECT_EQ(call("POST", "/api/v1/notes", note_body(), "192.0.2.2").status, 201u);
  // A minute later the bucket holds one more.
  clock_.now += 60;
  EXPECT_EQ(call("POST", "/api/v1/notes", note_body(), "192.0.2.1").status, 201u);
  // Sixty seconds gave back one create and not the full two, so the second one is refused again.
  EXPECT_EQ(call("POST", "/api/v1/notes", note_body(), "192.0.2.1").status, 429u);
  // Views are not limited.
  EXPECT_EQ(call("GET", "/healthz", "", "192.0.2.1").status, 200u);
}

TEST(RoutesFailureTest, StoreFailuresAreCleanErrors) {
  FakeClock clock;
  server::RateLimiter limiter(0, 1);
  for (const bool full : {false, true}) {
    FailingStore store(full);
    server::Routes routes(store, "", {}, clock, limiter);
    const Reply created = routes.handle({"POST", "/api/v1/notes", note_body(), "192.0.2.1"});
    EXPECT_EQ(created.status, full ? 507u : 503u);
    // The whole body is compared, which shows that the detail from the store doesn't reach the
    // client; it is found only in the problem, checked next.
    EXPECT_EQ(body_of(created), full ? R"({"error":"The service has no room for more notes",)"
                                       R"("code":"STORAGE_FULL"})"
                                     : R"({"error":"The note store is not available",)"
                                       R"("code":"STORE_UNAVAILABLE"})");
    EXPECT_NE(created.problem.find(full ? "disk full" : "connection refused"), std::string::npos);
    EXPECT_EQ(routes.handle({"GET", "/api/v1/notes/AAAAAAAAAAAA", "", ""}).status,
              full ? 507u : 503u);
    // The health check says 503 for both kinds of failure, also where a create or a view says 507.
    EXPECT_EQ(routes.handle({"GET", "/healthz", "", ""}).status, 503u);
  }
}

TEST(ForwardedTest, ClientAddress) {
  // Takes single addresses as well as ranges, of both IPv4 and IPv6.
  auto trusted = server::TrustedProxies::parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(trusted.ok());
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* client;
  };
  const Case cases[] = {
      {"192.0.2.7", "198.51.100.1", "192.0.2.7"},  // not a proxy: the header is ignored
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "203.0.113.9, 198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "198.51.100.1, 10.1.2.3", "198.51.100.1"},  // two proxies
      {"127.0.0.1", "nonsense", "127.0.0.1"},
      {"fd00::1", "2001:db8::5", "2001:db8::5"},
      {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"},
  };
  for (const Case& c : cases) {
    const auto peer = boost::asio::ip::make_address(c.peer);
    EXPECT_EQ(server::client_address(peer, c.forwarded_for, trusted.value()), c.client)
        << c.peer << " " << c.forwarded_for;
  }
  // One bad entry fails the whole list instead of being dropped.
  EXPECT_FALSE(server::TrustedProxies::parse({"not an address"}).ok());
}

}  // namespace
