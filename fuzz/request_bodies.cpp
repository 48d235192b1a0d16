// The service's reading of request bodies: the four request records through
// from_json and from_json_in_place, and whole requests through the routes
// over a store that keeps nothing.
//
// Properties: both readers agree on the record or on the failure; every
// failure ends with " at line L column C"; a record that was read, written
// back and read again is the same record; the routes answer every body with
// a status the API has, and every error reply is an ApiError the client reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "json_checks.hpp"
#include "models/json.hpp"
#include "routes.hpp"
#include "store/store.hpp"

namespace {

// Accepts every write and has no notes.
class NullStore final : public store::Store {
 public:
  Result<store::CreateOutcome> create_note(const store::NewNote&) override {
    return store::CreateOutcome::created;
  }
  Result<store::ViewResult> view_note(std::string_view, std::int64_t) override {
    return store::ViewResult{};
  }
  Result<store::DeleteOutcome> delete_note(std::string_view, const store::TokenDigest&,
                                           std::int64_t) override {
    return store::DeleteOutcome::wrong_token;
  }
  Result<bool> remove_note(std::string_view) override { return false; }
  Status add_report(const store::Report&) override { return {}; }
  Status add_message(const store::Message&) override { return {}; }
  Result<std::vector<store::Report>> reports() override { return std::vector<store::Report>{}; }
  Result<std::vector<store::Message>> messages() override { return std::vector<store::Message>{}; }
  Result<store::Stats> stats(std::int64_t) override { return store::Stats{}; }
  Result<std::size_t> sweep_expired(std::int64_t, std::size_t) override { return std::size_t{0}; }
  Status check() override { return {}; }
};

class FixedClock final : public server::Clock {
 public:
  std::int64_t unix_seconds() override { return 1700000000; }
  std::chrono::steady_clock::time_point steady() override { return {}; }
};

template <typename Text>
std::string_view view_of(const Text& text) {
  return std::string_view(text);
}

template <typename Record>
void check_record(std::string_view body) {
  const models::ReadResult<Record> copied = models::from_json<Record>(body);
  const models::ReadResult<Record> in_place =
      models::from_json_in_place<Record>(fuzz::frame_around(body));
  FUZZ_CHECK(copied.index() == in_place.index());
  if (const auto* error = std::get_if<models::ReadError>(&copied)) {
    fuzz::check_position(error->description, body);
    FUZZ_CHECK(error->description == std::get<models::ReadError>(in_place).description);
    return;
  }
  const Record& record = std::get<Record>(copied);
  FUZZ_CHECK(record == std::get<Record>(in_place));
  const auto written = models::to_json(record);
  const auto again = models::from_json<Record>(view_of(written));
  FUZZ_CHECK(std::holds_alternative<Record>(again) && std::get<Record>(again) == record);
}

void check_routes(std::string_view body) {
  static NullStore store;
  static FixedClock clock;
  static server::RateLimiter limiter(0, 1);
  static server::Routes routes(store, "", {}, clock, limiter);
  static constexpr std::pair<std::string_view, std::string_view> REQUESTS[] = {
      {"POST", "/api/v1/notes"},
      {"DELETE", "/api/v1/notes/AAAAAAAAAAAA"},
      {"POST", "/api/v1/reports"},
      {"POST", "/api/v1/contact"},
  };
  for (const auto& [method, target] : REQUESTS) {
    const server::Reply reply = routes.handle({method, target, body, "192.0.2.1"});
    if (reply.status >= 400) {
      FUZZ_CHECK(reply.status == 400 || reply.status == 401);
      const auto error = models::from_json<models::ApiError>(reply.body.view());
      FUZZ_CHECK(std::holds_alternative<models::ApiError>(error));
    } else {
      FUZZ_CHECK(reply.status == 200 || reply.status == 201);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  check_record<models::CreateNoteRequest>(body);
  check_record<models::DeleteNoteRequest>(body);
  check_record<models::AbuseReportRequest>(body);
  check_record<models::ContactRequest>(body);
  check_routes(body);
  return 0;
}
