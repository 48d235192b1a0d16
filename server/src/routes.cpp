/*
 * Turns a parsed HTTP request into a reply for the notes API. Routes::handle strips the query and
 * the base path, finds the row of the route table that fits path and method, and runs its handler.
 * The handlers read the JSON body, check it against the limits, call the store and build a JSON
 * reply; their failures go through error_reply, so clients see one error shape, while the detail
 * of a store failure travels in the reply's problem field. Creating a note also passes the rate
 * limiter, whose buckets are shared between threads under a mutex.
 */
#include "routes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "crypto/crypto.hpp"
#include "identifiers.hpp"
#include "models/json.hpp"
#include "models/records.hpp"

namespace server {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// In seconds, added to the time of the view.
constexpr std::int64_t IMAGE_TOKEN_LIFETIME = 3600;
// The most note IDs that one abuse report may name.
constexpr std::size_t MAX_REPORTED_NOTES = 100;
// How often a create draws a new ID when the one drawn is taken.
constexpr int ID_ATTEMPTS = 3;

constexpr std::string_view REPORT_RECEIVED =
    "Thank you. The report has been received and will be reviewed.";
constexpr std::string_view MESSAGE_RECEIVED =
    "Thank you for your message. We will get back to you soon.";

// Appends without looking for duplicates, so it must run once per reply. Handlers that need more
// headers, such as Allow or Retry-After, append them afterwards.
void add_api_headers(Reply& reply) {
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

Reply json_reply(unsigned status, secret::Text body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  add_api_headers(reply);
  return reply;
}

Reply bad_request(std::string_view error) {
  return error_reply(400, error, "INVALID_REQUEST");
}

// A failure of the store: 507 when it says that its storage is full, 503
// otherwise. What it said goes to the log only.
Reply store_failure(const ErrorChain& error) {
  // Joins the message and its causes in order with ": ", so "a" caused by "b" and "c" becomes "a:
  // b: c".
  std::string problem = error.message();
  for (const std::string& cause : error.causes()) {
    problem += ": " + cause;
  }
  Reply reply = store::is_storage_full(error)
                    ? error_reply(507, "The service has no room for more notes", "STORAGE_FULL")
                    : error_reply(503, "The note store is not available", "STORE_UNAVAILABLE");
  reply.problem = std::move(problem);
  return reply;
}

Reply random_failure(const ErrorChain& error) {
  Reply reply = error_reply(503, "The service cannot draw random numbers", "UNAVAILABLE");
  reply.problem = error.message();
  return reply;
}

// Reads a request record from the body: in place in the listener's frame
// around it, or in a wiped copy (a deletion token or a report's description
// may be in it).
template <typename Record>
models::ReadResult<Record> read_request(const Request& request) {
  // The frame is used only when its size is exactly the body plus the room that the reader needs
  // on both sides. Otherwise, as with an empty frame, the body is copied. The reader gets the
  // frame as writable memory, so a handler should not count on request.body being unchanged after
  // this call.
  if (request.body_frame.size() == models::READ_HEAD + request.body.size() + models::READ_TAIL) {
    return models::from_json_in_place<Record>(request.body_frame);
  }
  const std::string_view body = request.body;
  secret::Text frame;
  // The body must start READ_HEAD bytes into the frame, with READ_TAIL bytes left after it, the
  // same layout as the listener's frame. The frame is gone when this function returns, so a record
  // must own its data and not point into it.
  frame.resize(models::READ_HEAD + body.size() + models::READ_TAIL);
  std::copy(body.begin(), body.end(), frame.data() + models::READ_HEAD);
  return models::from_json_in_place<Record>(std::span<char>(frame.data(), frame.size()));
}

Reply unreadable(const models::ReadError& error) {
  return bad_request("Invalid request body: " + error.description);
}

// The number of bytes that a Base64 text decodes to, or nothing when it is not
// canonical padded Base64. Decoded a piece at a time: a note's content may be
// large, and only its length is wanted.
std::optional<std::size_t> base64_length(std::string_view text) {
  // Must stay a multiple of 4, since four characters decode to three bytes and each piece is
  // decoded alone. A text of 5000 characters without padding is read as 4096 and 904 characters,
  // giving 3072 + 678 = 3750 bytes. An empty text skips the loop and gives 0.
  constexpr std::size_t PIECE = 4 * 1024;
  std::array<std::uint8_t, PIECE / 4 * 3> bytes{};
  std::size_t total = 0;
  for (std::size_t start = 0; start < text.size(); start += PIECE) {
    const std::string_view piece = text.substr(start, PIECE);
    // True for the piece that reaches the end of the text, also when the text is an exact multiple
    // of PIECE.
    const bool last = start + PIECE >= text.size();
    // Padding belongs only at the very end of the text.
    if (!last && piece.back() == '=') {
      return std::nullopt;
    }
    // Each piece overwrites the bytes of the one before; only the count is kept.
    Result<std::size_t> decoded = crypto::base64_decode_into(piece, bytes);
    if (!decoded) {
      return std::nullopt;
    }
    total += decoded.value();
  }
  return total;
}

// The form checks of a sealed note; the service never decrypts it.
std::optional<std::string> payload_problem(const models::CreateNoteRequest& note) {
  // An empty optional never equals a number, so text that is not valid Base64 fails here together
  // with text of the wrong length. The messages spell the lengths out and must change along with
  // the constants.
  if (base64_length(note.salt) != crypto::SALT_LENGTH) {
    return "salt must be the Base64 form of 16 bytes";
  }
  if (base64_length(note.nonce) != crypto::NONCE_LENGTH) {
    return "nonce must be the Base64 form of 24 bytes";
  }
  // Content shorter than the authentication tag cannot be a sealed note. Empty text decodes to 0
  // bytes and is refused here too.
  const std::optional<std::size_t> sealed = base64_length(note.encrypted_content);
  if (!sealed || *sealed < crypto::TAG_LENGTH) {
    return "encrypted_content must be the Base64 form of at least 16 bytes";
  }
  return std::nullopt;
}

// Any name other than "plaintext" counts as Markdown, so a new content type needs a case here as
// well as where create_note stores the name.
models::ContentType content_type_of(std::string_view name) {
  return name == "plaintext" ? models::ContentType::Plaintext : models::ContentType::Markdown;
}

// The path of a target: up to its query, if any.
std::string_view path_of(std::string_view target) {
  // Without a "?", find gives npos and substr then returns the whole target.
  return target.substr(0, target.find('?'));
}

// Whether `path` fits `pattern`; `captured` gets the part that "{id}" or
// "{path...}" stood for.
bool matches(std::string_view pattern, std::string_view path, std::string_view& captured) {
  // Walks pattern and path together, one character or one placeholder at a time.
  // "/api/v1/notes/{id}" fits "/api/v1/notes/abc" and captures "abc"; it does not fit
  // "/api/v1/notes/abc/x", because "/x" is left over at the end. The captured text points into the
  // request's target and is valid only as long as that is.
  while (!pattern.empty()) {
    // Takes the whole rest, slashes included and even when empty, so anything after it in a
    // pattern is ignored.
    if (pattern.starts_with("{path...}")) {
      captured = path;
      return true;
    }
    if (pattern.starts_with("{id}")) {
      // The segment ends at the next slash or at the end of the path. An empty one is no match, so
      // "/api/v1/notes/" does not reach the handlers with an empty ID.
      const std::size_t end = std::min(path.find('/'), path.size());
      if (end == 0) {
        return false;
      }
      captured = path.substr(0, end);
      path.remove_prefix(end);
      // 4 is the length of "{id}".
      pattern.remove_prefix(4);
      continue;
    }
    if (path.empty() || path.front() != pattern.front()) {
      return false;
    }
    path.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  return path.empty();
}

}  // namespace

Reply error_reply(unsigned status, std::string_view error, std::string_view code) {
  return json_reply(status,
                    models::to_json(models::ApiError{std::string(error), std::string(code)}));
}

// Wall-clock time, for the times that are stored and sent to clients.
std::int64_t SystemClock::unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Never goes backwards, so setting the system's clock neither fills nor starves the rate limiter's
// buckets.
std::chrono::steady_clock::time_point SystemClock::steady() {
  return std::chrono::steady_clock::now();
}

// The burst is raised to at least 1, since a bucket that could never hold a whole token would
// refuse every request.
RateLimiter::RateLimiter(std::uint32_t per_minute, std::uint32_t burst)
    : per_second_(per_minute / 60.0), burst_(std::max<std::uint32_t>(burst, 1)) {}

// A token bucket per client, filled by elapsed time when it is next used, with no timer. With 30
// per minute and a burst of 5, five calls at once pass and the sixth is refused; two seconds later
// 2 * 0.5 = 1 token is back and one more passes. A rate of 0 turns the limit off.
bool RateLimiter::allow(std::string_view client, std::chrono::steady_clock::time_point now) {
  if (per_second_ <= 0) {
    return true;
  }
  // Buckets that have filled up again are forgotten when the table grows
  // large, so that many addresses cannot grow it without end.
  constexpr std::size_t PRUNE_ABOVE = 100000;
  const std::lock_guard lock(mutex_);
  if (buckets_.size() > PRUNE_ABOVE) {
    std::erase_if(buckets_, [&](const auto& entry) {
      const std::chrono::duration<double> idle = now - entry.second.updated;
      // Forgetting a full bucket changes nothing for its client, because a new one starts full.
      // With a rate of 0.5 and a burst of 5, a bucket left at 3 tokens may go after 4 idle
      // seconds.
      return entry.second.tokens + idle.count() * per_second_ >= burst_;
    });
  }
  // An existing bucket is left as it is by try_emplace; only a first-time client gets the full
  // burst.
  auto [entry, inserted] = buckets_.try_emplace(std::string(client), Bucket{burst_, now});
  Bucket& bucket = entry->second;
  if (!inserted) {
    const std::chrono::duration<double> elapsed = now - bucket.updated;
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed.count() * per_second_);
    // A refused call also moves the time on. The fraction earned so far is already in tokens, so
    // nothing is lost or counted twice.
    bucket.updated = now;
  }
  if (bucket.tokens < 1) {
    return false;
  }
  bucket.tokens -= 1;
  return true;
}

// Gives either an empty string or one leading slash and no trailing one: "//notes/" becomes
// "/notes", and "/" becomes empty. Routes::handle relies on this form when it strips the prefix.
std::string normalized_base_path(std::string_view base_path) {
  while (!base_path.empty() && base_path.back() == '/') {
    base_path.remove_suffix(1);
  }
  while (!base_path.empty() && base_path.front() == '/') {
    base_path.remove_prefix(1);
  }
  return base_path.empty() ? std::string() : "/" + std::string(base_path);
}

Routes::Routes(store::Store& store, std::string base_path, NoteLimits limits, Clock& clock,
               RateLimiter& create_limiter)
    : store_(store),
      base_path_(normalized_base_path(base_path)),
      limits_(limits),
      clock_(clock),
      create_limiter_(create_limiter) {
  // The handlers capture this, so the object must stay at its address while its table is in use.
  table_ = {
      {"POST", "/api/v1/notes", [this](const Request& r, auto) { return create_note(r); }},
      {"GET", "/api/v1/notes/{id}", [this](const Request&, auto id) { return view_note(id); }},
      {"DELETE", "/api/v1/notes/{id}",
       [this](const Request& r, auto id) { return delete_note(r, id); }},
      {"POST", "/api/v1/reports", [this](const Request& r, auto) { return report_abuse(r); }},
      {"POST", "/api/v1/contact", [this](const Request& r, auto) { return contact(r); }},
      {"GET", "/healthz", [this](const Request&, auto) { return health(); }},
      // The browser page's rows (GET /, GET /view/{id}, GET /assets/{path...})
      // are added by its library with add().
  };
}

void Routes::add(Route route) {
  // Takes no lock, while handle walks the table on several threads: rows must be added before
  // serving starts. Earlier rows win when two fit the same path and method.
  table_.push_back(std::move(route));
}

Reply Routes::handle(const Request& request) {
  std::string_view path = path_of(request.target);
  if (!base_path_.empty()) {
    // The base path must end at a segment boundary. With "/notes", the path "/notes/healthz"
    // becomes "/healthz" and "/notes" becomes "/", but "/notesx" is not found.
    if (!path.starts_with(base_path_) ||
        (path.size() > base_path_.size() && path[base_path_.size()] != '/')) {
      return error_reply(404, "Not found", "NOT_FOUND");
    }
    path.remove_prefix(base_path_.size());
    if (path.empty()) {
      path = "/";
    }
  }
  std::string allowed;
  for (const Route& route : table_) {
    std::string_view captured;
    if (!matches(route.pattern, path, captured)) {
      continue;
    }
    if (route.method == request.method) {
      Reply reply = route.handler(request, captured);
      reply.route = route.pattern;
      return reply;
    }
    // The path fits but the method does not. The search goes on, since another row may have the
    // same path: a PUT to a note's address collects "GET, DELETE" for the Allow header.
    allowed += allowed.empty() ? "" : ", ";
    allowed += route.method;
  }
  if (!allowed.empty()) {
    Reply reply = error_reply(405, "Method not allowed", "METHOD_NOT_ALLOWED");
    reply.headers.emplace_back("Allow", std::move(allowed));
    return reply;
  }
  return error_reply(404, "Not found", "NOT_FOUND");
}

Reply Routes::create_note(const Request& request) {
  // Comes before the body is parsed, so a refused request costs little. Requests that fail a later
  // check have still spent a token.
  if (!create_limiter_.allow(request.client, clock_.steady())) {
    Reply reply =
        error_reply(429, "Too many notes from this address; try again later", "RATE_LIMITED");
    // The lowest rate above 0 is one per minute, so 60 seconds earn at least one token.
    reply.headers.emplace_back("Retry-After", "60");
    return reply;
  }
  auto read = read_request<models::CreateNoteRequest>(request);
  if (const auto* error = std::get_if<models::ReadError>(&read)) {
    return unreadable(*error);
  }
  // Refers into read, whose strings are moved out further down; the checks that need them must
  // come first.
  models::CreateNoteRequest& note = std::get<models::CreateNoteRequest>(read);
  if (std::optional<std::string> problem = payload_problem(note)) {
    return bad_request(*problem);
  }

  // 0 and null both mean "never expires", as the client sends them.
  const std::uint32_t days = note.expires_in_days.value_or(0);
  if (days == 0 && !limits_.allow_no_expiry) {
    return bad_request("Notes on this service must expire within " +
                       std::to_string(limits_.max_expiry_days) + " days");
  }
  if (days > limits_.max_expiry_days) {
    return bad_request("expires_in_days must be at most " +
                       std::to_string(limits_.max_expiry_days));
  }
  // Likewise 0 and null both mean "unlimited views".
  const std::int32_t views = note.max_views.value_or(0);
  if (views < 0) {
    return bad_request("max_views must not be negative");
  }
  if (views > limits_.max_views) {
    return bad_request("max_views must be at most " + std::to_string(limits_.max_views));
  }

  Result<secret::Text> token = random_secret_alphanumeric(DELETION_TOKEN_LENGTH);
  if (!token) {
    return random_failure(token.error());
  }
  const std::int64_t now = clock_.unix_seconds();
  // Only the token's digest is stored; the token itself goes out once, in the reply. The product
  // is 64-bit because SECONDS_PER_DAY is, so a large day count does not overflow: 7 days add
  // 604800 seconds.
  store::NewNote stored{
      .id = {},
      .deletion_token_digest = crypto::sha256(token.value().view()),
      .encrypted_content = std::move(note.encrypted_content),
      .salt = std::move(note.salt),
      .nonce = std::move(note.nonce),
      .content_type = std::string(models::content_type_name(note.content_type)),
      .created_at = now,
      .expires_at =
          days == 0 ? std::nullopt : std::optional<std::int64_t>(now + days * SECONDS_PER_DAY),
      .max_views = views == 0 ? std::nullopt : std::optional<std::int32_t>(views),
  };
  for (int attempt = 0; attempt < ID_ATTEMPTS; ++attempt) {
    Result<std::string> id = random_alphanumeric(ID_LENGTH);
    if (!id) {
      return random_failure(id.error());
    }
    stored.id = std::move(id).value();
    // The note is passed without a move, so that its content is still there for the next attempt
    // when the ID is taken. Only the ID changes between attempts.
    Result<store::CreateOutcome> created = store_.create_note(stored);
    if (!created) {
      return store_failure(created.error());
    }
    if (created.value() == store::CreateOutcome::created) {
      return json_reply(
          201, models::to_json(models::CreateNoteResponse{stored.id, std::move(token).value()}));
    }
  }
  return error_reply(503, "No free note ID was found; try again", "UNAVAILABLE");
}

Reply Routes::view_note(std::string_view id) {
  // A malformed ID gets the same answer as an unknown one and does not reach the store.
  if (!is_note_id(id)) {
    return error_reply(404, "Note not found", "NOT_FOUND");
  }
  // Read once, so that the store's view and the image token's expiry count from the same moment.
  const std::int64_t now = clock_.unix_seconds();
  Result<store::ViewResult> viewed = store_.view_note(id, now);
  if (!viewed) {
    return store_failure(viewed.error());
  }
  switch (viewed.value().outcome) {
    case store::ViewOutcome::not_found:
      return error_reply(404, "Note not found", "NOT_FOUND");
    case store::ViewOutcome::gone:
      return error_reply(410, "Note has expired or reached view limit", "GONE");
    case store::ViewOutcome::found:
      break;
  }
  // The service serves no images; the token is still a fresh random text, so
  // that the reply reads as the client expects.
  Result<std::string> image_token = random_alphanumeric(IMAGE_TOKEN_LENGTH);
  if (!image_token) {
    return random_failure(image_token.error());
  }
  // Relies on the store filling in the note whenever the outcome is found.
  store::ViewedNote& note = *viewed.value().note;
  models::NoteResponse reply{
      .id = std::move(note.id),
      .encrypted_content = std::move(note.encrypted_content),
      .salt = std::move(note.salt),
      .nonce = std::move(note.nonce),
      .content_type = content_type_of(note.content_type),
      .created_at = note.created_at,
      .expires_at = note.expires_at,
      .view_count = note.view_count,
      .max_views = note.max_views,
      .image_token = std::move(image_token).value(),
      .image_token_expires = now + IMAGE_TOKEN_LIFETIME,
      .deletable = true,
  };
  return json_reply(200, models::to_json(reply));
}

Reply Routes::delete_note(const Request& request, std::string_view id) {
  // The body is read before the ID is checked, so an unreadable body gives 400 even when the ID is
  // malformed.
  auto read = read_request<models::DeleteNoteRequest>(request);
  if (const auto* error = std::get_if<models::ReadError>(&read)) {
    return unreadable(*error);
  }
  if (!is_note_id(id)) {
    return error_reply(404, "Note not found or already deleted", "NOT_FOUND");
  }
  const secret::Text& token = std::get<models::DeleteNoteRequest>(read).deletion_token;
  Result<store::DeleteOutcome> deleted =
      store_.delete_note(id, crypto::sha256(token.view()), clock_.unix_seconds());
  if (!deleted) {
    return store_failure(deleted.error());
  }
  switch (deleted.value()) {
    case store::DeleteOutcome::deleted:
      break;
    case store::DeleteOutcome::not_found:
      return error_reply(404, "Note not found or already deleted", "NOT_FOUND");
    case store::DeleteOutcome::wrong_token:
      return error_reply(401, "Invalid deletion token", "INVALID_TOKEN");
  }
  // Built by hand rather than with json_reply, because a 204 has no body and so needs no
  // Content-Type.
  Reply reply;
  reply.status = 204;
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

Reply Routes::report_abuse(const Request& request) {
  auto read = read_request<models::AbuseReportRequest>(request);
  if (const auto* error = std::get_if<models::ReadError>(&read)) {
    return unreadable(*error);
  }
  models::AbuseReportRequest& report = std::get<models::AbuseReportRequest>(read);
  if (report.note_ids.empty()) {
    return bad_request("note_ids must name at least one note");
  }
  if (report.note_ids.size() > MAX_REPORTED_NOTES) {
    return bad_request("note_ids may name at most " + std::to_string(MAX_REPORTED_NOTES) +
                       " notes");
  }
  Result<std::string> id = random_alphanumeric(ID_LENGTH);
  if (!id) {
    return random_failure(id.error());
  }
  // The ID is copied, not moved, since the reply needs it after the report is stored.
  store::Report stored{
      .id = id.value(),
      .note_ids = std::move(report.note_ids),
      .reason = std::move(report.reason),
      .description = report.description
                         ? std::optional<std::string>(std::string(report.description->view()))
                         : std::nullopt,
      .reporter_email = std::move(report.reporter_email),
      .created_at = clock_.unix_seconds(),
  };
  Status added = store_.add_report(stored);
  // The description was copied out of its secret text into a plain string for the store. It is
  // wiped before the result is looked at, so that the failure path wipes it too.
  if (stored.description) {
    secret::wipe_bytes(stored.description->data(), stored.description->size());
  }
  if (!added) {
    return store_failure(added.error());
  }
  return json_reply(201, models::to_json(models::AbuseReportResponse{
                             std::move(id).value(), std::string(REPORT_RECEIVED)}));
}

Reply Routes::contact(const Request& request) {
  auto read = read_request<models::ContactRequest>(request);
  if (const auto* error = std::get_if<models::ReadError>(&read)) {
    return unreadable(*error);
  }
  models::ContactRequest& message = std::get<models::ContactRequest>(read);
  Status added = store_.add_message(store::Message{
      .name = std::move(message.name),
      .email = std::move(message.email),
      .subject = std::move(message.subject),
      .message = std::move(message.message),
      .created_at = clock_.unix_seconds(),
  });
  if (!added) {
    return store_failure(added.error());
  }
  return json_reply(200, models::to_json(models::ContactResponse{std::string(MESSAGE_RECEIVED)}));
}

Reply Routes::health() {
  if (Status checked = store_.check(); !checked) {
    Reply reply = error_reply(503, "The note store is not available", "STORE_UNAVAILABLE");
    // Borrows only the log text from store_failure. The status stays 503 even when the store
    // reports full storage, which would give 507 elsewhere.
    reply.problem = store_failure(checked.error()).problem;
    return reply;
  }
  return json_reply(200, secret::Text("{\"status\":\"ok\"}"));
}

}  // namespace server
