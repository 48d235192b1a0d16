// The note store in one SQLite file.
//
// Threads: one writing connection, used under a mutex, does every write and
// every read that decides a write; a pool of reading connections serves the
// reads that write nothing (reports, messages, stats, the health check).
// SQLite lets one writer at a time into a file anyway: taking turns on a mutex
// in this process instead of on the file's lock spares the writers SQLite's
// busy waiting (it sleeps and retries), and in WAL mode the readers go on
// reading while a write commits. Other processes on the same file (the admin
// commands) take turns on the file's lock, waiting up to kBusyTimeoutMs.
//
// Durability: WAL with synchronous=FULL, so that a commit (a create that
// succeeded) has reached the disk when it returns. secure_delete overwrites
// the bytes that a used-up, deleted or swept note leaves behind with zeros,
// and so that the write-ahead log's old frames do not keep them either, each
// sweep empties the log (and journal_size_limit=0 cuts it back to nothing
// whenever it starts over).
//
// The file is created with mode 0600, and SQLite gives its -wal and -shm files
// the mode of the database file: reports may carry a note's password.
#include "sqlite_store.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {
namespace {

// The schema version that this program writes. A file of a newer version is
// refused: this program cannot know what the newer one keeps in it.
constexpr int kSchemaVersion = 1;

// How long a used-up note is remembered as gone, at most.
constexpr std::int64_t kTombstoneSeconds = 30LL * 24 * 60 * 60;

// How long a connection waits for another process's write lock.
constexpr int kBusyTimeoutMs = 10000;

// kMigrations[i] brings a file of schema version i to version i + 1.
//
// notes: a note, or the tombstone of one whose views are used up. gone_until
// is set by the view that uses up the last one: when the tombstone lapses (the
// note's expiry, at most kTombstoneSeconds later). Setting it fires
// notes_drop_sealed_bytes, which clears the sealed bytes in the same
// statement; the RETURNING clause of that statement still reports the values
// from before the trigger, so the last view gets the note and leaves none of
// it behind.
//
// reports: reports and the notes each one names, in order. A report's
// description may carry the password of a reported note (hence mode 0600).
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE notes (
  id TEXT PRIMARY KEY NOT NULL,
  deletion_token_digest BLOB NOT NULL,
  encrypted_content TEXT,
  salt TEXT,
  nonce TEXT,
  content_type TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  max_views INTEGER,
  view_count INTEGER NOT NULL DEFAULT 0,
  gone_until INTEGER
) STRICT;
CREATE INDEX notes_by_expiry ON notes (expires_at) WHERE expires_at IS NOT NULL;
CREATE INDEX notes_by_gone_until ON notes (gone_until) WHERE gone_until IS NOT NULL;
CREATE TRIGGER notes_drop_sealed_bytes AFTER UPDATE OF gone_until ON notes
  WHEN NEW.gone_until IS NOT NULL AND NEW.encrypted_content IS NOT NULL
BEGIN
  UPDATE notes SET encrypted_content = NULL, salt = NULL, nonce = NULL WHERE rowid = NEW.rowid;
END;
CREATE TABLE reports (
  id TEXT PRIMARY KEY NOT NULL,
  reason TEXT NOT NULL,
  description TEXT,
  reporter_email TEXT,
  created_at INTEGER NOT NULL
) STRICT;
CREATE TABLE report_notes (
  report_id TEXT NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  note_id TEXT NOT NULL,
  PRIMARY KEY (report_id, position)
) STRICT;
CREATE TABLE messages (
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  subject TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
)sql",
};
constexpr int kMigrationCount = static_cast<int>(std::size(kMigrations));
static_assert(kMigrationCount == kSchemaVersion);

// The system's error number of the last write that failed on the file's log
// or on the file itself; 0 when there was none.
int last_write_error(sqlite3* db) {
  int number = 0;
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
      log != nullptr && log->pMethods != nullptr &&
      log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &number) == SQLITE_OK &&
      number != 0) {
    return number;
  }
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &number) != SQLITE_OK) {
    return 0;
  }
  return number;
}

// Whether SQLite's result `code` says that a write found no room. SQLite says
// "full" for a disk without space, but "I/O error" for a write over the user's
// quota or over the largest file allowed: the write's system error tells.
bool found_no_room(sqlite3* db, int code) {
  if ((code & 0xff) == SQLITE_FULL) {
    return true;
  }
  if (code != SQLITE_IOERR_WRITE || db == nullptr) {
    return false;
  }
  int number = last_write_error(db);
  return number == ENOSPC || number == EDQUOT || number == EFBIG;
}

// The failure that SQLite's result `code` stands for, while `doing` what.
ErrorChain failure(sqlite3* db, int code, std::string_view doing) {
  std::string cause(doing);
  cause += ": ";
  cause += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  cause += " (SQLite error " + std::to_string(code) + ")";
  if (found_no_room(db, code)) {
    return storage_full_error({std::move(cause)});
  }
  return unavailable_error({std::move(cause)});
}

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// One prepared statement: bind its parameters, step through its rows, read
// their columns. A failure to bind is kept and reported by the next step.
class Query {
 public:
  static Result<Query> prepare(sqlite3* db, std::string_view sql, std::string_view doing) {
    sqlite3_stmt* statement = nullptr;
    int code =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK) {
      sqlite3_finalize(statement);
      return failure(db, code, doing);
    }
    return Query(db, statement, doing);
  }

  Query& bind(int index, std::string_view text) {
    return check(sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(),
                                     SQLITE_STATIC, SQLITE_UTF8));
  }
  Query& bind_blob(int index, const void* bytes, std::size_t size) {
    return check(sqlite3_bind_blob64(statement_.get(), index, bytes, size, SQLITE_STATIC));
  }
  Query& bind(int index, std::int64_t number) {
    return check(sqlite3_bind_int64(statement_.get(), index, number));
  }
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, const std::optional<std::string>& text) {
    if (text) {
      return bind(index, std::string_view(*text));
    }
    return check(sqlite3_bind_null(statement_.get(), index));
  }
  template <typename T>
  Query& bind(int index, const std::optional<T>& value) {
    if (value) {
      return bind(index, static_cast<std::int64_t>(*value));
    }
    return check(sqlite3_bind_null(statement_.get(), index));
  }

  // True at a row, false when the statement is done.
  Result<bool> step() {
    if (bind_code_ != SQLITE_OK) {
      return failure(db_, bind_code_, doing_);
    }
    int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) {
      return true;
    }
    if (code == SQLITE_DONE) {
      return false;
    }
    return failure(db_, code, doing_);
  }

  // Steps through every row: for statements whose rows are not read.
  Status run() {
    for (;;) {
      auto row = step();
      if (!row) {
        return std::move(row).error();
      }
      if (!row.value()) {
        return {};
      }
    }
  }

  bool is_null(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }
  std::optional<std::int64_t> optional_integer(int column) const {
    if (is_null(column)) {
      return std::nullopt;
    }
    return integer(column);
  }
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_.get(), column);
    int size = sqlite3_column_bytes(statement_.get(), column);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  }
  std::optional<std::string> optional_text(int column) const {
    if (is_null(column)) {
      return std::nullopt;
    }
    return text(column);
  }
  std::string_view blob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_.get(), column);
    int size = sqlite3_column_bytes(statement_.get(), column);
    return bytes == nullptr
               ? std::string_view()
               : std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };

  Query(sqlite3* db, sqlite3_stmt* statement, std::string_view doing)
      : db_(db), statement_(statement), doing_(doing) {}

  Query& check(int code) {
    if (code != SQLITE_OK && bind_code_ == SQLITE_OK) {
      bind_code_ = code;
    }
    return *this;
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
  std::string doing_;
  int bind_code_ = SQLITE_OK;
};

// Runs statements that take no parameters and return no rows.
Status execute(sqlite3* db, const char* sql, std::string_view doing) {
  int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    return failure(db, code, doing);
  }
  return {};
}

// A write transaction, rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db) {
    // IMMEDIATE takes the write lock now: a transaction that read first and
    // then found the file written by another process could not write.
    if (auto begun = execute(db, "BEGIN IMMEDIATE", "Could not begin a transaction"); !begun) {
      return std::move(begun).error();
    }
    return Transaction(db);
  }
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (db_ != nullptr) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  Status commit() {
    auto committed = execute(db_, "COMMIT", "Could not commit a transaction");
    if (committed) {
      db_ = nullptr;
    }
    return committed;
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// SQLite reads a name that starts with "file:" as a URI and ":memory:" as no
// file at all: a relative path is given to it with "./" before it.
std::string sqlite_file_name(const std::string& path) {
  return path.starts_with('/') ? path : "./" + path;
}

// Creates the file with mode 0600 when it is missing (an existing file keeps
// the mode its operator gave it).
Status create_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return ErrorChain("Could not open the note store " + path, {os_error_text(errno)});
  }
  ::close(fd);
  return {};
}

// Opens one connection to the file and sets what every connection needs.
Result<Connection> connect(const std::string& path, bool reading_only) {
  sqlite3* raw = nullptr;
  // NOMUTEX: a connection is used by one thread at a time (see the top).
  int code = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (code != SQLITE_OK) {
    return failure(db.get(), code, "Could not open the database file");
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  auto set = execute(db.get(),
                     "PRAGMA foreign_keys = ON;"
                     "PRAGMA secure_delete = ON;"
                     "PRAGMA synchronous = FULL;"
                     "PRAGMA trusted_schema = OFF;"
                     "PRAGMA journal_size_limit = 0;",
                     "Could not set up the database connection");
  if (set && reading_only) {
    set = execute(db.get(), "PRAGMA query_only = ON", "Could not set up the database connection");
  }
  if (!set) {
    return std::move(set).error();
  }
  return db;
}

// Puts the file in WAL mode (kept in the file), which needs no transaction.
Status use_wal(sqlite3* db) {
  auto query = Query::prepare(db, "PRAGMA journal_mode = WAL", "Could not use a write-ahead log");
  if (!query) {
    return std::move(query).error();
  }
  auto row = query.value().step();
  if (!row) {
    return std::move(row).error();
  }
  if (!row.value() || query.value().text(0) != "wal") {
    return unavailable_error({"The database file cannot use a write-ahead log"});
  }
  return {};
}

Result<int> schema_version(sqlite3* db) {
  auto query = Query::prepare(db, "PRAGMA user_version", "Could not read the schema version");
  if (!query) {
    return std::move(query).error();
  }
  auto row = query.value().step();
  if (!row) {
    return std::move(row).error();
  }
  return row.value() ? static_cast<int>(query.value().integer(0)) : 0;
}

Result<bool> holds_tables(sqlite3* db) {
  auto query = Query::prepare(db, "SELECT count(*) FROM sqlite_schema",
                              "Could not read the database's tables");
  if (!query) {
    return std::move(query).error();
  }
  auto row = query.value().step();
  if (!row) {
    return std::move(row).error();
  }
  return row.value() && query.value().integer(0) > 0;
}

// Refuses a file of a schema that this program does not know.
Result<int> known_schema_version(sqlite3* db, const std::string& path) {
  auto version = schema_version(db);
  if (!version) {
    return std::move(version).error().context("Could not open the note store " + path);
  }
  if (version.value() > kSchemaVersion) {
    return ErrorChain("The note store " + path + " has schema version " +
                      std::to_string(version.value()) + ", newer than this program's " +
                      std::to_string(kSchemaVersion) +
                      ": it was written by a newer quillvault-server");
  }
  if (version.value() < 0) {
    return ErrorChain("The note store " + path + " has an invalid schema version " +
                      std::to_string(version.value()));
  }
  // Version 0 is a new, empty file: one that holds tables already is some
  // other program's database, which is left as it is.
  if (version.value() == 0) {
    auto tables = holds_tables(db);
    if (!tables) {
      return std::move(tables).error().context("Could not open the note store " + path);
    }
    if (tables.value()) {
      return ErrorChain("The file " + path + " is a database of another program, not a note store");
    }
  }
  return version;
}

// Brings the schema to kSchemaVersion in one transaction.
Status migrate(sqlite3* db, const std::string& path) {
  auto transaction = Transaction::begin(db);
  if (!transaction) {
    return std::move(transaction).error();
  }
  // Read again in the transaction: another process may have migrated it.
  auto version = known_schema_version(db, path);
  if (!version) {
    return std::move(version).error();
  }
  if (version.value() == kSchemaVersion) {
    return transaction.value().commit();
  }
  for (int step = version.value(); step < kMigrationCount; ++step) {
    if (auto done = execute(db, kMigrations[step], "Could not migrate the schema"); !done) {
      return done;
    }
  }
  std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (auto set = execute(db, set_version.c_str(), "Could not record the schema version"); !set) {
    return set;
  }
  return transaction.value().commit();
}

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, Connection writer)
      : path_(std::move(path)), writer_(std::move(writer)) {}

  Result<CreateOutcome> create_note(const NewNote& note) override {
    std::lock_guard lock(write_mutex_);
    auto query = Query::prepare(writer_.get(), R"sql(
INSERT INTO notes (id, deletion_token_digest, encrypted_content, salt, nonce, content_type,
                   created_at, expires_at, max_views)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT (id) DO NOTHING
)sql",
                                "Could not write the note");
    if (!query) {
      return std::move(query).error();
    }
    query.value()
        .bind(1, note.id)
        .bind_blob(2, note.deletion_token_digest.data(), note.deletion_token_digest.size())
        .bind(3, note.encrypted_content)
        .bind(4, note.salt)
        .bind(5, note.nonce)
        .bind(6, note.content_type)
        .bind(7, note.created_at)
        .bind(8, note.expires_at)
        .bind(9, note.max_views);
    if (auto ran = query.value().run(); !ran) {
      return std::move(ran).error();
    }
    return sqlite3_changes(writer_.get()) == 1 ? CreateOutcome::created : CreateOutcome::id_taken;
  }

  Result<ViewResult> view_note(std::string_view id, std::int64_t now) override {
    std::lock_guard lock(write_mutex_);
    // The view itself: one statement that checks and counts, and on the last
    // view sets gone_until, whose trigger drops the sealed bytes.
    auto query = Query::prepare(writer_.get(), R"sql(
UPDATE notes SET
  view_count = view_count + 1,
  gone_until = CASE WHEN max_views IS NOT NULL AND view_count + 1 >= max_views
                    THEN min(coalesce(expires_at, ?2 + ?3), ?2 + ?3) END
WHERE id = ?1 AND encrypted_content IS NOT NULL
  AND (expires_at IS NULL OR expires_at > ?2)
  AND (max_views IS NULL OR view_count < max_views)
RETURNING id, encrypted_content, salt, nonce, content_type, created_at, expires_at, view_count,
          max_views
)sql",
                                "Could not count the view");
    if (!query) {
      return std::move(query).error();
    }
    Query& view = query.value();
    view.bind(1, id).bind(2, now).bind(3, kTombstoneSeconds);
    auto row = view.step();
    if (!row) {
      return std::move(row).error();
    }
    if (!row.value()) {
      return unviewable(id, now);
    }
    ViewedNote note;
    note.id = view.text(0);
    note.encrypted_content = view.text(1);
    note.salt = view.text(2);
    note.nonce = view.text(3);
    note.content_type = view.text(4);
    note.created_at = view.integer(5);
    note.expires_at = view.optional_integer(6);
    note.view_count = static_cast<std::int32_t>(view.integer(7));
    if (auto max_views = view.optional_integer(8)) {
      note.max_views = static_cast<std::int32_t>(*max_views);
    }
    // The statement commits when it is done: only then is the view counted.
    if (auto done = view.run(); !done) {
      return std::move(done).error();
    }
    return ViewResult{ViewOutcome::found, std::move(note)};
  }

  Result<DeleteOutcome> delete_note(std::string_view id, const TokenDigest& token_digest,
                                    std::int64_t now) override {
    std::lock_guard lock(write_mutex_);
    auto transaction = Transaction::begin(writer_.get());
    if (!transaction) {
      return std::move(transaction).error();
    }
    // A lapsed tombstone is no note; a live tombstone's token still proves
    // that its owner asks.
    auto query = Query::prepare(writer_.get(), R"sql(
SELECT deletion_token_digest FROM notes
WHERE id = ?1 AND (gone_until IS NULL OR gone_until > ?2)
)sql",
                                "Could not read the note's token");
    if (!query) {
      return std::move(query).error();
    }
    query.value().bind(1, id).bind(2, now);
    auto row = query.value().step();
    if (!row) {
      return std::move(row).error();
    }
    if (!row.value()) {
      return DeleteOutcome::not_found;
    }
    std::string_view stored = query.value().blob(0);
    if (stored.size() != token_digest.size() ||
        CRYPTO_memcmp(stored.data(), token_digest.data(), token_digest.size()) != 0) {
      return DeleteOutcome::wrong_token;
    }
    if (auto deleted = delete_row(id); !deleted) {
      return std::move(deleted).error();
    }
    if (auto committed = transaction.value().commit(); !committed) {
      return std::move(committed).error();
    }
    return DeleteOutcome::deleted;
  }

  Result<bool> remove_note(std::string_view id) override {
    std::lock_guard lock(write_mutex_);
    auto deleted = delete_row(id);
    if (!deleted) {
      return std::move(deleted).error();
    }
    return sqlite3_changes(writer_.get()) > 0;
  }

  Status add_report(const Report& report) override {
    std::lock_guard lock(write_mutex_);
    auto transaction = Transaction::begin(writer_.get());
    if (!transaction) {
      return std::move(transaction).error();
    }
    auto query = Query::prepare(writer_.get(), R"sql(
INSERT INTO reports (id, reason, description, reporter_email, created_at)
VALUES (?1, ?2, ?3, ?4, ?5)
)sql",
                                "Could not write the report");
    if (!query) {
      return std::move(query).error();
    }
    query.value()
        .bind(1, report.id)
        .bind(2, report.reason)
        .bind(3, report.description)
        .bind(4, report.reporter_email)
        .bind(5, report.created_at);
    if (auto ran = query.value().run(); !ran) {
      return ran;
    }
    for (std::size_t position = 0; position < report.note_ids.size(); ++position) {
      auto named = Query::prepare(writer_.get(), R"sql(
INSERT INTO report_notes (report_id, position, note_id) VALUES (?1, ?2, ?3)
)sql",
                                  "Could not write the report");
      if (!named) {
        return std::move(named).error();
      }
      named.value()
          .bind(1, report.id)
          .bind(2, static_cast<std::int64_t>(position))
          .bind(3, report.note_ids[position]);
      if (auto ran = named.value().run(); !ran) {
        return ran;
      }
    }
    return transaction.value().commit();
  }

  Status add_message(const Message& message) override {
    std::lock_guard lock(write_mutex_);
    auto query = Query::prepare(writer_.get(), R"sql(
INSERT INTO messages (name, email, subject, message, created_at) VALUES (?1, ?2, ?3, ?4, ?5)
)sql",
                                "Could not write the message");
    if (!query) {
      return std::move(query).error();
    }
    query.value()
        .bind(1, message.name)
        .bind(2, message.email)
        .bind(3, message.subject)
        .bind(4, message.message)
        .bind(5, message.created_at);
    return query.value().run();
  }

  Result<std::vector<Report>> reports() override {
    auto reader = lease_reader();
    if (!reader) {
      return std::move(reader).error();
    }
    // One statement: one snapshot of the reports and the notes they name.
    auto query = Query::prepare(reader.value().db(), R"sql(
SELECT r.id, r.reason, r.description, r.reporter_email, r.created_at, n.note_id
FROM reports AS r LEFT JOIN report_notes AS n ON n.report_id = r.id
ORDER BY r.rowid, n.position
)sql",
                                "Could not read the reports");
    if (!query) {
      return std::move(query).error();
    }
    std::vector<Report> reports;
    for (;;) {
      auto row = query.value().step();
      if (!row) {
        return std::move(row).error();
      }
      if (!row.value()) {
        return reports;
      }
      const Query& read = query.value();
      std::string id = read.text(0);
      if (reports.empty() || reports.back().id != id) {
        Report report;
        report.id = std::move(id);
        report.reason = read.text(1);
        report.description = read.optional_text(2);
        report.reporter_email = read.optional_text(3);
        report.created_at = read.integer(4);
        reports.push_back(std::move(report));
      }
      if (!read.is_null(5)) {
        reports.back().note_ids.push_back(read.text(5));
      }
    }
  }

  Result<std::vector<Message>> messages() override {
    auto reader = lease_reader();
    if (!reader) {
      return std::move(reader).error();
    }
    auto query = Query::prepare(reader.value().db(), R"sql(
SELECT name, email, subject, message, created_at FROM messages ORDER BY rowid
)sql",
                                "Could not read the messages");
    if (!query) {
      return std::move(query).error();
    }
    std::vector<Message> messages;
    for (;;) {
      auto row = query.value().step();
      if (!row) {
        return std::move(row).error();
      }
      if (!row.value()) {
        return messages;
      }
      const Query& read = query.value();
      messages.push_back(
          Message{read.text(0), read.text(1), read.text(2), read.text(3), read.integer(4)});
    }
  }

  Result<Stats> stats(std::int64_t now) override {
    auto reader = lease_reader();
    if (!reader) {
      return std::move(reader).error();
    }
    // Notes that a view would find, and those it would answer gone for.
    auto query = Query::prepare(reader.value().db(), R"sql(
SELECT
  (SELECT count(*) FROM notes
   WHERE encrypted_content IS NOT NULL AND (expires_at IS NULL OR expires_at > ?1)
     AND (max_views IS NULL OR view_count < max_views)),
  (SELECT count(*) FROM notes
   WHERE (encrypted_content IS NULL AND gone_until > ?1)
      OR (encrypted_content IS NOT NULL
          AND ((expires_at IS NOT NULL AND expires_at <= ?1)
               OR (max_views IS NOT NULL AND view_count >= max_views)))),
  (SELECT count(*) FROM reports),
  (SELECT count(*) FROM messages)
)sql",
                                "Could not count the notes");
    if (!query) {
      return std::move(query).error();
    }
    query.value().bind(1, now);
    auto row = query.value().step();
    if (!row) {
      return std::move(row).error();
    }
    const Query& read = query.value();
    return Stats{read.integer(0), read.integer(1), read.integer(2), read.integer(3)};
  }

  Result<std::size_t> sweep_expired(std::int64_t now, std::size_t batch) override {
    std::lock_guard lock(write_mutex_);
    auto query = Query::prepare(writer_.get(), R"sql(
DELETE FROM notes WHERE rowid IN (
  SELECT rowid FROM notes
  WHERE (expires_at IS NOT NULL AND expires_at <= ?1)
     OR (gone_until IS NOT NULL AND gone_until <= ?1)
  LIMIT ?2)
)sql",
                                "Could not sweep the expired notes");
    if (!query) {
      return std::move(query).error();
    }
    query.value().bind(1, now).bind(2, static_cast<std::int64_t>(batch));
    if (auto ran = query.value().run(); !ran) {
      return std::move(ran).error();
    }
    auto swept = static_cast<std::size_t>(sqlite3_changes(writer_.get()));
    if (auto emptied = empty_log(); !emptied) {
      return std::move(emptied).error();
    }
    return swept;
  }

  Status check() override {
    auto reader = lease_reader();
    if (!reader) {
      return std::move(reader).error();
    }
    auto query = Query::prepare(reader.value().db(), "SELECT count(*) FROM sqlite_schema",
                                "Could not read the database");
    if (!query) {
      return std::move(query).error();
    }
    return query.value().run();
  }

 private:
  // A reading connection from the pool, given back when the lease ends.
  class Lease {
   public:
    Lease(SqliteStore& owner, Connection db) : owner_(&owner), db_(std::move(db)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (db_) {
        owner_->give_back(std::move(db_));
      }
    }
    sqlite3* db() const { return db_.get(); }

   private:
    SqliteStore* owner_;
    Connection db_;
  };

  Result<Lease> lease_reader() {
    {
      std::lock_guard lock(readers_mutex_);
      if (!idle_readers_.empty()) {
        Connection db = std::move(idle_readers_.back());
        idle_readers_.pop_back();
        return Lease(*this, std::move(db));
      }
    }
    // As many reading connections as threads have read at once.
    auto db = connect(path_, true);
    if (!db) {
      return std::move(db).error();
    }
    return Lease(*this, std::move(db).value());
  }

  void give_back(Connection db) {
    std::lock_guard lock(readers_mutex_);
    idle_readers_.push_back(std::move(db));
  }

  // Folds the write-ahead log into the file and cuts it to nothing, with the
  // write mutex held: the log's frames still hold the sealed bytes of notes
  // used up or deleted since, which the file's pages no longer do. A reader
  // of another process on an older snapshot leaves it for the next sweep.
  Status empty_log() {
    int code = sqlite3_wal_checkpoint_v2(writer_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                         nullptr, nullptr);
    if (code != SQLITE_OK && (code & 0xff) != SQLITE_BUSY) {
      return failure(writer_.get(), code, "Could not fold the write-ahead log into the file");
    }
    return {};
  }

  // With the write mutex held.
  Status delete_row(std::string_view id) {
    auto query = Query::prepare(writer_.get(), "DELETE FROM notes WHERE id = ?1",
                                "Could not delete the note");
    if (!query) {
      return std::move(query).error();
    }
    query.value().bind(1, id);
    return query.value().run();
  }

  // Why a view found nothing to count: no such note, or a gone one. With the
  // write mutex held, so that no view of this process comes between.
  Result<ViewResult> unviewable(std::string_view id, std::int64_t now) {
    auto query = Query::prepare(writer_.get(), R"sql(
SELECT encrypted_content IS NULL, gone_until FROM notes WHERE id = ?1
)sql",
                                "Could not read the note");
    if (!query) {
      return std::move(query).error();
    }
    query.value().bind(1, id);
    auto row = query.value().step();
    if (!row) {
      return std::move(row).error();
    }
    if (!row.value()) {
      return ViewResult{ViewOutcome::not_found, std::nullopt};
    }
    bool tombstone = query.value().integer(0) != 0;
    std::optional<std::int64_t> gone_until = query.value().optional_integer(1);
    if (tombstone && gone_until && *gone_until <= now) {
      return ViewResult{ViewOutcome::not_found, std::nullopt};
    }
    // A tombstone, or a note that has expired or whose views are used up.
    return ViewResult{ViewOutcome::gone, std::nullopt};
  }

  const std::string path_;
  // Declared before the readers: destroyed after them, the writer closes last
  // and folds the write-ahead log back into the file.
  std::mutex write_mutex_;
  Connection writer_;
  std::mutex readers_mutex_;
  std::vector<Connection> idle_readers_;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite(const std::string& path) {
  if (auto created = create_private_file(path); !created) {
    return std::move(created).error();
  }
  auto writer = connect(path, false);
  if (!writer) {
    return std::move(writer).error().context("Could not open the note store " + path);
  }
  // Before anything is changed in it: a newer program's file stays as it is.
  if (auto known = known_schema_version(writer.value().get(), path); !known) {
    return std::move(known).error();
  }
  if (auto wal = use_wal(writer.value().get()); !wal) {
    return std::move(wal).error().context("Could not open the note store " + path);
  }
  if (auto migrated = migrate(writer.value().get(), path); !migrated) {
    return std::move(migrated).error();
  }
  return std::unique_ptr<Store>(new SqliteStore(path, std::move(writer).value()));
}

}  // namespace store
