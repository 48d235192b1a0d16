#include "postgresql_store.hpp"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {
namespace {

// The most connections one server holds; a caller waits for a free one when
// all are busy (every statement is bounded by the statement time limit).
constexpr std::size_t POOL_SIZE = 16;

// How long a tombstone of a note whose views are used up is kept at most.
constexpr std::int64_t TOMBSTONE_SECONDS = 30 * 24 * 60 * 60;

// Keys of the advisory locks: one for the migrations, one for the sweep.
// Arbitrary numbers that identify this program's locks in a shared database.
constexpr std::int64_t MIGRATION_LOCK_KEY = 0x71766d6967726174;  // "qvmigrat"
constexpr std::int64_t SWEEP_LOCK_KEY = 0x7176737765657030;      // "qvsweep0"

// The database's code for a disk that is full.
constexpr std::string_view DISK_FULL_SQLSTATE = "53100";

// Settings of every connection, before the URI's own (which win): a refused
// or unanswered connection fails within seconds; a database host that
// vanishes from the network is noticed within about half a minute, by TCP
// keepalives while a reply is awaited and by the TCP user timeout while sent
// bytes go unacknowledged; and no statement or open transaction waits
// forever on the database's side.
constexpr const char* CONNECTION_DEFAULTS[][2] = {
    {"connect_timeout", "5"},
    {"keepalives", "1"},
    {"keepalives_idle", "10"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "20000"},
    {"application_name", "quillvault-server"},
    {"options", "-c statement_timeout=15000 -c idle_in_transaction_session_timeout=15000"},
};

// The schema, one step per version; the database records the version it has.
// The sealed bytes are Base64 text that does not compress: it is kept
// uncompressed. A note whose views are used up keeps its row without the
// sealed bytes (a tombstone) until `gone_until`.
constexpr const char* MIGRATIONS[] = {
    R"sql(
CREATE TABLE notes (
  id TEXT PRIMARY KEY,
  deletion_token_digest BYTEA NOT NULL,
  encrypted_content TEXT,
  salt TEXT,
  nonce TEXT,
  content_type TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT,
  view_count INTEGER NOT NULL DEFAULT 0,
  max_views INTEGER,
  gone_until BIGINT
);
ALTER TABLE notes ALTER COLUMN encrypted_content SET STORAGE EXTERNAL;
CREATE INDEX notes_expires_at ON notes (expires_at) WHERE expires_at IS NOT NULL;
CREATE INDEX notes_gone_until ON notes (gone_until) WHERE gone_until IS NOT NULL;
CREATE TABLE reports (
  seq BIGSERIAL PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  reason TEXT NOT NULL,
  description TEXT,
  reporter_email TEXT,
  created_at BIGINT NOT NULL
);
CREATE TABLE report_notes (
  report_id TEXT NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  note_id TEXT NOT NULL,
  PRIMARY KEY (report_id, position)
);
CREATE TABLE messages (
  seq BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  subject TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
)sql",
};
constexpr int SCHEMA_VERSION = static_cast<int>(std::size(MIGRATIONS));

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

// libpq's messages, on one line: their line breaks (and the tab that
// indents a hint) become spaces, the final one goes.
std::string trimmed(const char* message) {
  std::string text;
  for (const char* at = message == nullptr ? "" : message; *at != '\0'; ++at) {
    bool space = *at == '\n' || *at == '\t';
    if (!space) {
      text += *at;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// The parameters of one statement. Values are always bound, never written
// into the statement's text; bytes go in binary form.
class Params {
 public:
  Params& text(std::string_view value) { return add(std::string(value), 0); }
  Params& bytes(std::span<const std::uint8_t> value) {
    return add(std::string(reinterpret_cast<const char*>(value.data()), value.size()), 1);
  }
  Params& integer(std::int64_t value) { return add(std::to_string(value), 0); }
  Params& optional_integer(std::optional<std::int64_t> value) {
    if (!value) {
      storage_.emplace_back();
      nulls_.push_back(true);
      formats_.push_back(0);
      return *this;
    }
    return integer(*value);
  }
  Params& optional_text(const std::optional<std::string>& value) {
    if (!value) {
      return optional_integer(std::nullopt);
    }
    return text(*value);
  }

  int count() const { return static_cast<int>(storage_.size()); }
  std::vector<const char*> values() const {
    std::vector<const char*> pointers;
    for (std::size_t i = 0; i < storage_.size(); ++i) {
      pointers.push_back(nulls_[i] ? nullptr : storage_[i].data());
    }
    return pointers;
  }
  std::vector<int> lengths() const {
    std::vector<int> sizes;
    for (const std::string& value : storage_) {
      sizes.push_back(static_cast<int>(value.size()));
    }
    return sizes;
  }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add(std::string value, int format) {
    storage_.push_back(std::move(value));
    nulls_.push_back(false);
    formats_.push_back(format);
    return *this;
  }

  std::deque<std::string> storage_;
  std::vector<bool> nulls_;
  std::vector<int> formats_;
};

// The connections of one server. A connection is checked before it is lent
// out: one that the database closed while it sat idle (a restart, an
// administrator's termination) is replaced by a new one.
class Pool {
 public:
  explicit Pool(std::string uri) : uri_(std::move(uri)) {}

  class Lease {
   public:
    Lease(Pool& pool, Connection connection) : pool_(&pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) {
        pool_->give_back(std::move(connection_));
      }
    }
    PGconn* get() const { return connection_.get(); }

   private:
    Pool* pool_;
    Connection connection_;
  };

  Result<Lease> acquire() {
    Connection connection;
    {
      std::unique_lock lock(mutex_);
      available_.wait(lock, [&] { return !idle_.empty() || open_ < POOL_SIZE; });
      if (!idle_.empty()) {
        connection = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++open_;
      }
    }
    if (connection != nullptr && !still_open(connection.get())) {
      connection.reset();
    }
    if (connection == nullptr) {
      Result<Connection> opened = connect();
      if (!opened) {
        give_back(nullptr);
        return std::move(opened).error();
      }
      connection = std::move(opened).value();
    }
    return Lease(*this, std::move(connection));
  }

  // A new connection, outside the pool's count (for the migrations).
  Result<Connection> connect() const {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& setting : CONNECTION_DEFAULTS) {
      keywords.push_back(setting[0]);
      values.push_back(setting[1]);
    }
    keywords.push_back("dbname");
    values.push_back(uri_.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    Connection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (connection == nullptr) {
      return unavailable_error({"Could not connect to the database: out of memory"});
    }
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      return unavailable_error(
          {"Could not connect to the database: " + trimmed(PQerrorMessage(connection.get()))});
    }
    // The database's notices ("already exists, skipping") are not for the
    // service's log.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    return connection;
  }

 private:
  // Reads what the database sent while the connection was idle: a database
  // that shut down sends a termination notice and closes the socket, which
  // libpq reports as CONNECTION_BAD once it reads the end of the stream.
  static bool still_open(PGconn* connection) {
    for (;;) {
      if (PQstatus(connection) != CONNECTION_OK ||
          PQtransactionStatus(connection) != PQTRANS_IDLE) {
        return false;
      }
      pollfd waiting{PQsocket(connection), POLLIN, 0};
      int ready = ::poll(&waiting, 1, 0);
      if (ready == 0) {
        return true;
      }
      if (ready < 0 || PQconsumeInput(connection) == 0) {
        return false;
      }
      while (PGnotify* notice = PQnotifies(connection)) {
        PQfreemem(notice);
      }
    }
  }

  // Keeps a healthy, idle connection for the next caller; drops any other.
  void give_back(Connection connection) {
    bool keep = connection != nullptr && PQstatus(connection.get()) == CONNECTION_OK &&
                PQtransactionStatus(connection.get()) == PQTRANS_IDLE;
    Connection dropped;
    {
      std::lock_guard lock(mutex_);
      if (keep) {
        idle_.push_back(std::move(connection));
      } else {
        dropped = std::move(connection);
        --open_;
      }
    }
    available_.notify_one();
  }

  const std::string uri_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Connection> idle_;
  std::size_t open_ = 0;  // idle and lent out
};

// What a failed statement says: what was being done, the database's primary
// message and its SQLSTATE code, never the statement's values (a key's
// detail would name a note's ID). A database out of disk space is full; any
// other failure leaves the store unavailable.
ErrorChain statement_error(PGconn* connection, const PGresult* result, const std::string& what) {
  if (result == nullptr) {
    return unavailable_error({what + ": " + trimmed(PQerrorMessage(connection))});
  }
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string cause =
      what + ": " + (primary != nullptr ? trimmed(primary) : trimmed(PQerrorMessage(connection)));
  if (code == nullptr) {
    return unavailable_error({cause});
  }
  cause += " (SQLSTATE " + std::string(code) + ")";
  if (std::string_view(code) == DISK_FULL_SQLSTATE) {
    return storage_full_error({cause});
  }
  return unavailable_error({cause});
}

// Runs one statement; `binary_results` asks for the columns' binary forms.
Result<PgResult> run(PGconn* connection, const char* sql, const Params& params,
                     const std::string& what, bool binary_results = false) {
  std::vector<const char*> values = params.values();
  std::vector<int> lengths = params.lengths();
  PgResult result(PQexecParams(connection, sql, params.count(), nullptr, values.data(),
                               lengths.data(), params.formats(), binary_results ? 1 : 0));
  ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return statement_error(connection, result.get(), what);
  }
  return result;
}

Result<PgResult> run(PGconn* connection, const char* sql, const std::string& what) {
  return run(connection, sql, Params(), what);
}

// Field readers for text-format results.
std::string text_at(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::optional<std::string> optional_text_at(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) {
    return std::nullopt;
  }
  return text_at(result, row, column);
}

std::int64_t integer_at(const PGresult* result, int row, int column) {
  const char* begin = PQgetvalue(result, row, column);
  const char* end = begin + PQgetlength(result, row, column);
  std::int64_t value = 0;
  std::from_chars(begin, end, value);
  return value;
}

std::optional<std::int64_t> optional_integer_at(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) {
    return std::nullopt;
  }
  return integer_at(result, row, column);
}

std::int64_t affected_rows(const PGresult* result) {
  std::string_view text = PQcmdTuples(const_cast<PGresult*>(result));
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Applies the migrations that the database lacks, under an advisory lock
// held by its transaction: servers that start together wait for one another,
// and each later one finds the schema current.
Status migrate(PGconn* connection) {
  const std::string what = "Could not migrate the database's schema";
  auto begun = run(connection, "BEGIN", what);
  if (!begun) {
    return std::move(begun).error();
  }
  auto rollback = [&](ErrorChain error) -> Status {
    PgResult ignored(PQexec(connection, "ROLLBACK"));
    return error;
  };
  auto locked = run(connection, "SELECT pg_advisory_xact_lock($1::bigint)",
                    Params().integer(MIGRATION_LOCK_KEY), what);
  if (!locked) {
    return rollback(std::move(locked).error());
  }
  auto table =
      run(connection, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", what);
  if (!table) {
    return rollback(std::move(table).error());
  }
  auto version = run(connection, "SELECT max(version) FROM schema_version", what);
  if (!version) {
    return rollback(std::move(version).error());
  }
  std::int64_t current = optional_integer_at(version.value().get(), 0, 0).value_or(0);
  if (current > SCHEMA_VERSION) {
    return rollback(
        ErrorChain(what, {"the database's schema version " + std::to_string(current) +
                          " is newer than this program's " + std::to_string(SCHEMA_VERSION)}));
  }
  for (std::int64_t next = current; next < SCHEMA_VERSION; ++next) {
    // Several statements in one text: the simple protocol, without parameters.
    PgResult applied(PQexec(connection, MIGRATIONS[next]));
    if (applied == nullptr || PQresultStatus(applied.get()) != PGRES_COMMAND_OK) {
      return rollback(statement_error(connection, applied.get(), what));
    }
  }
  if (current < SCHEMA_VERSION) {
    auto recorded = run(connection,
                        current == 0 ? "INSERT INTO schema_version (version) VALUES ($1::integer)"
                                     : "UPDATE schema_version SET version = $1::integer",
                        Params().integer(SCHEMA_VERSION), what);
    if (!recorded) {
      return rollback(std::move(recorded).error());
    }
  }
  auto committed = run(connection, "COMMIT", what);
  if (!committed) {
    return std::move(committed).error();
  }
  return {};
}

// A view counts itself and, when it uses up the last view, drops the sealed
// bytes: one UPDATE under the row's lock. A concurrent view waits for the
// lock and re-checks the conditions on the row as the first one left it, so
// that a note with one view left is found by exactly one of them. The sealed
// bytes are returned from the row as the statement found it (`seen`), since
// the last view has just cleared them in `note`; when the conditions hold,
// `note` still had them, so both are the same bytes.
constexpr const char* VIEW_SQL = R"sql(
UPDATE notes AS note SET
  view_count = note.view_count + 1,
  encrypted_content = CASE WHEN note.view_count + 1 >= note.max_views THEN NULL
                           ELSE note.encrypted_content END,
  salt = CASE WHEN note.view_count + 1 >= note.max_views THEN NULL ELSE note.salt END,
  nonce = CASE WHEN note.view_count + 1 >= note.max_views THEN NULL ELSE note.nonce END,
  gone_until = CASE WHEN note.view_count + 1 >= note.max_views
                   THEN LEAST(COALESCE(note.expires_at, $2::bigint + $3::bigint),
                              $2::bigint + $3::bigint)
                   ELSE NULL END
FROM notes AS seen
WHERE note.id = $1::text AND seen.id = note.id
  AND note.encrypted_content IS NOT NULL
  AND (note.expires_at IS NULL OR note.expires_at > $2::bigint)
  AND (note.max_views IS NULL OR note.view_count < note.max_views)
RETURNING seen.encrypted_content, seen.salt, seen.nonce, note.content_type, note.created_at,
          note.expires_at, note.view_count, note.max_views
)sql";

// Whether a note that could not be viewed is still remembered (410) or not
// (404): its row is there and its tombstone has not lapsed.
constexpr const char* REMEMBERED_SQL =
    "SELECT 1 FROM notes WHERE id = $1::text AND (gone_until IS NULL OR gone_until > $2::bigint)";

class PostgresqlStore final : public Store {
 public:
  explicit PostgresqlStore(std::string uri) : pool_(std::move(uri)) {}

  Status open() {
    Result<Connection> connection = pool_.connect();
    if (!connection) {
      return std::move(connection).error();
    }
    return migrate(connection.value().get());
  }

  Result<CreateOutcome> create_note(const NewNote& note) override {
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    Params params;
    params.text(note.id)
        .bytes(note.deletion_token_digest)
        .text(note.encrypted_content)
        .text(note.salt)
        .text(note.nonce)
        .text(note.content_type)
        .integer(note.created_at)
        .optional_integer(note.expires_at)
        .optional_integer(note.max_views ? std::optional<std::int64_t>(*note.max_views)
                                         : std::nullopt);
    auto inserted = run(lease.value().get(),
                        "INSERT INTO notes (id, deletion_token_digest, encrypted_content, salt, "
                        "nonce, content_type, created_at, expires_at, max_views) VALUES ($1::text, "
                        "$2::bytea, $3::text, $4::text, $5::text, $6::text, $7::bigint, "
                        "$8::bigint, $9::integer) ON CONFLICT (id) DO NOTHING",
                        params, "Could not store the note");
    if (!inserted) {
      return std::move(inserted).error();
    }
    return affected_rows(inserted.value().get()) == 1 ? CreateOutcome::created
                                                      : CreateOutcome::id_taken;
  }

  Result<ViewResult> view_note(std::string_view id, std::int64_t now) override {
    const std::string what = "Could not read the note";
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    auto viewed = run(lease.value().get(), VIEW_SQL,
                      Params().text(id).integer(now).integer(TOMBSTONE_SECONDS), what);
    if (!viewed) {
      return std::move(viewed).error();
    }
    const PGresult* row = viewed.value().get();
    if (PQntuples(row) == 1) {
      ViewedNote note;
      note.id = std::string(id);
      note.encrypted_content = text_at(row, 0, 0);
      note.salt = text_at(row, 0, 1);
      note.nonce = text_at(row, 0, 2);
      note.content_type = text_at(row, 0, 3);
      note.created_at = integer_at(row, 0, 4);
      note.expires_at = optional_integer_at(row, 0, 5);
      note.view_count = static_cast<std::int32_t>(integer_at(row, 0, 6));
      if (auto max_views = optional_integer_at(row, 0, 7)) {
        note.max_views = static_cast<std::int32_t>(*max_views);
      }
      return ViewResult{ViewOutcome::found, std::move(note)};
    }
    auto remembered =
        run(lease.value().get(), REMEMBERED_SQL, Params().text(id).integer(now), what);
    if (!remembered) {
      return std::move(remembered).error();
    }
    return ViewResult{
        PQntuples(remembered.value().get()) == 1 ? ViewOutcome::gone : ViewOutcome::not_found,
        std::nullopt};
  }

  Result<DeleteOutcome> delete_note(std::string_view id, const TokenDigest& token_digest,
                                    std::int64_t now) override {
    const std::string what = "Could not delete the note";
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    // The digest is fetched and compared here, in constant time, rather than
    // in the statement's condition.
    auto found = run(lease.value().get(),
                     "SELECT deletion_token_digest FROM notes WHERE id = $1::text AND "
                     "(gone_until IS NULL OR gone_until > $2::bigint)",
                     Params().text(id).integer(now), what, true);
    if (!found) {
      return std::move(found).error();
    }
    const PGresult* row = found.value().get();
    if (PQntuples(row) != 1) {
      return DeleteOutcome::not_found;
    }
    if (static_cast<std::size_t>(PQgetlength(row, 0, 0)) != token_digest.size() ||
        CRYPTO_memcmp(PQgetvalue(row, 0, 0), token_digest.data(), token_digest.size()) != 0) {
      return DeleteOutcome::wrong_token;
    }
    // The digest in the condition only makes sure that the row deleted is
    // the one just compared (not a note written since under the same ID).
    auto deleted =
        run(lease.value().get(),
            "DELETE FROM notes WHERE id = $1::text AND deletion_token_digest = $2::bytea",
            Params().text(id).bytes(token_digest), what);
    if (!deleted) {
      return std::move(deleted).error();
    }
    return affected_rows(deleted.value().get()) == 1 ? DeleteOutcome::deleted
                                                     : DeleteOutcome::not_found;
  }

  Result<bool> remove_note(std::string_view id) override {
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    auto deleted = run(lease.value().get(), "DELETE FROM notes WHERE id = $1::text",
                       Params().text(id), "Could not remove the note");
    if (!deleted) {
      return std::move(deleted).error();
    }
    return affected_rows(deleted.value().get()) == 1;
  }

  Status add_report(const Report& report) override {
    const std::string what = "Could not store the report";
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    PGconn* connection = lease.value().get();
    auto begun = run(connection, "BEGIN", what);
    if (!begun) {
      return std::move(begun).error();
    }
    Status written = write_report(connection, report, what);
    if (!written) {
      PgResult ignored(PQexec(connection, "ROLLBACK"));
      return written;
    }
    auto committed = run(connection, "COMMIT", what);
    if (!committed) {
      return std::move(committed).error();
    }
    return {};
  }

  Status add_message(const Message& message) override {
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    auto inserted = run(lease.value().get(),
                        "INSERT INTO messages (name, email, subject, message, created_at) VALUES "
                        "($1::text, $2::text, $3::text, $4::text, $5::bigint)",
                        Params()
                            .text(message.name)
                            .text(message.email)
                            .text(message.subject)
                            .text(message.message)
                            .integer(message.created_at),
                        "Could not store the message");
    if (!inserted) {
      return std::move(inserted).error();
    }
    return {};
  }

  Result<std::vector<Report>> reports() override {
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    auto rows = run(lease.value().get(),
                    "SELECT r.id, r.reason, r.description, r.reporter_email, r.created_at, "
                    "n.note_id FROM reports AS r LEFT JOIN report_notes AS n ON n.report_id = r.id "
                    "ORDER BY r.created_at, r.seq, n.position",
                    "Could not read the reports");
    if (!rows) {
      return std::move(rows).error();
    }
    const PGresult* result = rows.value().get();
    std::vector<Report> reports;
    for (int row = 0; row < PQntuples(result); ++row) {
      std::string id = text_at(result, row, 0);
      if (reports.empty() || reports.back().id != id) {
        Report report;
        report.id = std::move(id);
        report.reason = text_at(result, row, 1);
        report.description = optional_text_at(result, row, 2);
        report.reporter_email = optional_text_at(result, row, 3);
        report.created_at = integer_at(result, row, 4);
        reports.push_back(std::move(report));
      }
      if (auto note_id = optional_text_at(result, row, 5)) {
        reports.back().note_ids.push_back(std::move(*note_id));
      }
    }
    return reports;
  }

  Result<std::vector<Message>> messages() override {
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    auto rows = run(lease.value().get(),
                    "SELECT name, email, subject, message, created_at FROM messages "
                    "ORDER BY created_at, seq",
                    "Could not read the messages");
    if (!rows) {
      return std::move(rows).error();
    }
    const PGresult* result = rows.value().get();
    std::vector<Message> messages;
    for (int row = 0; row < PQntuples(result); ++row) {
      messages.push_back(Message{text_at(result, row, 0), text_at(result, row, 1),
                                 text_at(result, row, 2), text_at(result, row, 3),
                                 integer_at(result, row, 4)});
    }
    return messages;
  }

  Result<Stats> stats(std::int64_t now) override {
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    // Notes that a view would find, and those it would answer gone for.
    auto counted = run(lease.value().get(), R"sql(
SELECT
  (SELECT count(*) FROM notes
   WHERE encrypted_content IS NOT NULL AND (expires_at IS NULL OR expires_at > $1::bigint)
     AND (max_views IS NULL OR view_count < max_views)),
  (SELECT count(*) FROM notes
   WHERE (encrypted_content IS NULL AND gone_until > $1::bigint)
      OR (encrypted_content IS NOT NULL
          AND ((expires_at IS NOT NULL AND expires_at <= $1::bigint)
               OR (max_views IS NOT NULL AND view_count >= max_views)))),
  (SELECT count(*) FROM reports),
  (SELECT count(*) FROM messages)
)sql",
                       Params().integer(now), "Could not count the store's contents");
    if (!counted) {
      return std::move(counted).error();
    }
    const PGresult* result = counted.value().get();
    return Stats{integer_at(result, 0, 0), integer_at(result, 0, 1), integer_at(result, 0, 2),
                 integer_at(result, 0, 3)};
  }

  // One server at a time sweeps (the others find the lock taken and go on);
  // one batch is one short statement, so that views are not held up.
  Result<std::size_t> sweep_expired(std::int64_t now, std::size_t batch) override {
    const std::string what = "Could not sweep expired notes";
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    PGconn* connection = lease.value().get();
    auto begun = run(connection, "BEGIN", what);
    if (!begun) {
      return std::move(begun).error();
    }
    Result<std::size_t> swept = sweep_batch(connection, now, batch, what);
    if (!swept) {
      PgResult ignored(PQexec(connection, "ROLLBACK"));
      return swept;
    }
    auto committed = run(connection, "COMMIT", what);
    if (!committed) {
      return std::move(committed).error();
    }
    return swept;
  }

  Status check() override {
    auto lease = pool_.acquire();
    if (!lease) {
      return std::move(lease).error();
    }
    auto answered = run(lease.value().get(), "SELECT 1", "The database does not answer");
    if (!answered) {
      return std::move(answered).error();
    }
    return {};
  }

 private:
  static Status write_report(PGconn* connection, const Report& report, const std::string& what) {
    auto inserted = run(connection,
                        "INSERT INTO reports (id, reason, description, reporter_email, created_at) "
                        "VALUES ($1::text, $2::text, $3::text, $4::text, $5::bigint)",
                        Params()
                            .text(report.id)
                            .text(report.reason)
                            .optional_text(report.description)
                            .optional_text(report.reporter_email)
                            .integer(report.created_at),
                        what);
    if (!inserted) {
      return std::move(inserted).error();
    }
    for (std::size_t position = 0; position < report.note_ids.size(); ++position) {
      auto noted = run(connection,
                       "INSERT INTO report_notes (report_id, position, note_id) VALUES ($1::text, "
                       "$2::integer, $3::text)",
                       Params()
                           .text(report.id)
                           .integer(static_cast<std::int64_t>(position))
                           .text(report.note_ids[position]),
                       what);
      if (!noted) {
        return std::move(noted).error();
      }
    }
    return {};
  }

  static Result<std::size_t> sweep_batch(PGconn* connection, std::int64_t now, std::size_t batch,
                                         const std::string& what) {
    auto locked = run(connection, "SELECT pg_try_advisory_xact_lock($1::bigint)",
                      Params().integer(SWEEP_LOCK_KEY), what);
    if (!locked) {
      return std::move(locked).error();
    }
    if (text_at(locked.value().get(), 0, 0) != "t") {
      return std::size_t{0};
    }
    auto deleted = run(connection,
                       "DELETE FROM notes WHERE ctid IN (SELECT ctid FROM notes WHERE "
                       "expires_at <= $1::bigint OR gone_until <= $1::bigint LIMIT $2::bigint)",
                       Params().integer(now).integer(static_cast<std::int64_t>(batch)), what);
    if (!deleted) {
      return std::move(deleted).error();
    }
    return static_cast<std::size_t>(affected_rows(deleted.value().get()));
  }

  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> open_postgresql(const std::string& uri) {
  auto store = std::make_unique<PostgresqlStore>(uri);
  Status opened = store->open();
  if (!opened) {
    return std::move(opened).error().context("Could not open the PostgreSQL store");
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace store
