// The note store: where the service keeps sealed notes, the tombstones of
// notes that are gone, abuse reports and contact messages.
//
// One interface, two implementations: SQLite (one file, the default) and
// PostgreSQL (several servers sharing one database). Every operation is given
// the time it runs at (`now`, Unix seconds) instead of reading a clock, so
// that the callers decide what "now" is and tests can move it.
//
// The store never sees a password or a deletion token: it keeps the SHA-256
// digest of the token and compares digests. It never decrypts anything; the
// sealed bytes, salt and nonce are the Base64 texts the client sent.
//
// Every operation may be called from several threads at once, and blocks
// until the database has answered: the service calls it off its I/O threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error_chain.hpp"

namespace store {

using TokenDigest = std::array<std::uint8_t, 32>;

// A note as it is written.
struct NewNote {
  std::string id;
  TokenDigest deletion_token_digest{};
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  std::string content_type;  // "markdown" or "plaintext"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;  // none: the note never expires
  std::optional<std::int32_t> max_views;   // none: unlimited
};

// A note as one view returns it: `view_count` already counts this view.
struct ViewedNote {
  std::string id;
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  std::string content_type;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::int32_t view_count = 0;
  std::optional<std::int32_t> max_views;
};

enum class CreateOutcome { created, id_taken };

// found: `note` holds it. not_found: no such note (never was, deleted, or its
// tombstone has lapsed). gone: expired, or its views are used up.
enum class ViewOutcome { found, not_found, gone };
struct ViewResult {
  ViewOutcome outcome = ViewOutcome::not_found;
  std::optional<ViewedNote> note;
};

enum class DeleteOutcome { deleted, not_found, wrong_token };

struct Report {
  std::string id;
  std::vector<std::string> note_ids;
  std::string reason;
  std::optional<std::string> description;  // may carry a note's password
  std::optional<std::string> reporter_email;
  std::int64_t created_at = 0;
};

struct Message {
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
  std::int64_t created_at = 0;
};

struct Stats {
  std::int64_t notes = 0;       // notes that can still be viewed
  std::int64_t tombstones = 0;  // notes remembered as gone
  std::int64_t reports = 0;
  std::int64_t messages = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Writes a note durably: when this succeeds, the note survives a crash.
  virtual Result<CreateOutcome> create_note(const NewNote& note) = 0;

  // One view, as one atomic step: checks expiry and the views left, counts
  // the view, and when it uses up the last one drops the sealed bytes (the
  // note becomes a tombstone). Two concurrent views of a note with one view
  // left give one `found` and one `gone`.
  virtual Result<ViewResult> view_note(std::string_view id, std::int64_t now) = 0;

  // Deletes a note whose token digest matches (compared in constant time).
  virtual Result<DeleteOutcome> delete_note(std::string_view id, const TokenDigest& token_digest,
                                            std::int64_t now) = 0;

  // A moderator's removal, without the token. False when there was no note.
  virtual Result<bool> remove_note(std::string_view id) = 0;

  virtual Status add_report(const Report& report) = 0;
  virtual Status add_message(const Message& message) = 0;
  virtual Result<std::vector<Report>> reports() = 0;
  virtual Result<std::vector<Message>> messages() = 0;
  virtual Result<Stats> stats(std::int64_t now) = 0;

  // Drops expired notes and lapsed tombstones, at most `batch` rows; returns
  // how many went.
  virtual Result<std::size_t> sweep_expired(std::int64_t now, std::size_t batch) = 0;

  // Whether the store answers (for /healthz).
  virtual Status check() = 0;
};

// The store fails with an ErrorChain of one of two kinds, which the service
// answers differently: the storage is full (nothing more can be written until
// an operator makes room), or the database does not answer or failed.
ErrorChain storage_full_error(std::vector<std::string> causes);
ErrorChain unavailable_error(std::vector<std::string> causes);
// Whether `error` (or a chain put over it with context) says the storage is full.
bool is_storage_full(const ErrorChain& error);

// Opens the store that `database` names: a postgresql:// or postgres:// URI,
// or else the path of an SQLite file (created with mode 0600 if missing).
// Migrates its schema to the current version.
Result<std::unique_ptr<Store>> open(const std::string& database);

}  // namespace store
