// One table of behaviours that every kind of note store shows, run against
// each kind on a real database; and what only the SQLite file shows.
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fresh database of one kind, and what the tests look at from outside the
// store.
class Backing {
 public:
  // The fixture owns its backing through a pointer to this base, so the destructor must be virtual
  // for a kind's own members, such as its temporary directory, to be cleaned up.
  virtual ~Backing() = default;
  // What store::open is given.
  virtual std::string database() const = 0;
  // Whether the note's row still holds any of its sealed bytes, salt or nonce.
  virtual bool row_holds_sealed_bytes(const std::string& id) const = 0;
  // Marks the database as written by a newer program.
  virtual void set_newer_schema_version() const = 0;
  // Whether the files of the database hold `text` anywhere; nothing when the
  // kind keeps no files of its own.
  virtual std::optional<bool> files_hold(const std::string& text) const = 0;
};

// Binary mode keeps each byte as it is, including zero bytes, so the result can be searched or
// compared exactly. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs one statement on the SQLite file, outside the store.
void sqlite_run(const std::string& path, const std::string& sql,
                const std::function<void(sqlite3_stmt*)>& bind = nullptr,
                const std::function<void(sqlite3_stmt*)>& row = nullptr) {
  // The fatal assertions below need a function that returns void, so results come out through
  // `row`. A failed assertion ends this helper but not the test that called it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  // Parameters are bound once, before the first step; SQLite refuses to bind to a statement that
  // is already running.
  if (bind) {
    bind(statement);
  }
  int code = SQLITE_ROW;
  // Each row is handed to `row` as it comes. The loop ends at the first other code: SQLITE_DONE
  // for a statement that ran to its end, anything else is an error and is reported below. With no
  // rows the callback never runs, so a caller's variable keeps its first value.
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    if (row) {
      row(statement);
    }
  }
  EXPECT_EQ(code, SQLITE_DONE) << sqlite3_errmsg(db);
  // The statement goes before the connection: sqlite3_close refuses to close while a statement is
  // still unfinalized.
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// A directory of its own under the system's temporary directory.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and it creates the directory under the resulting name.
    std::string pattern = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TemporaryDirectory() {
    // With an error_code, remove_all reports a failure instead of throwing, so a directory that
    // cannot be removed does not turn into an exception from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Looks at the database through short connections of its own, which may run while the store under
// test still has the same file open.
class SqliteBacking final : public Backing {
 public:
  std::string database() const override { return (directory_.path() / "notes.db").string(); }

  // An id without a row also gives false, so false alone does not tell an emptied row from a
  // removed one. The test that relies on it asks for the outcome too: gone means that the row is
  // still known.
  bool row_holds_sealed_bytes(const std::string& id) const override {
    bool holds = false;
    sqlite_run(
        database(),
        "SELECT encrypted_content IS NOT NULL OR salt IS NOT NULL OR nonce IS NOT NULL "
        "FROM notes WHERE id = ?1",
        [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT); },
        [&](sqlite3_stmt* s) { holds = sqlite3_column_int(s, 0) != 0; });
    return holds;
  }

  // user_version is an integer in the database header that SQLite leaves to the application.
  void set_newer_schema_version() const override {
    sqlite_run(database(), "PRAGMA user_version = 1000");
  }

  std::optional<bool> files_hold(const std::string& text) const override {
    // The empty suffix is the main file; the others are the write-ahead log and its shared index.
    // Bytes can linger in the log after the main file has lost them, so all three are searched,
    // and a file that does not exist is passed over.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::path file = database() + suffix;
      if (std::filesystem::exists(file) && read_file(file).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  // Lives as long as the backing, so a store that is closed and reopened finds the same file, and
  // the files go when the backing does.
  TemporaryDirectory directory_;
};

// Holds a factory and not a backing: gtest copies parameters, which a unique_ptr would not allow,
// and each test needs a database of its own.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<Backing>()> make;
};

// gtest names a kind by its name in what it prints.
void PrintTo(const StoreKind& kind, std::ostream* out) {
  *out << kind.name;
}

// Every kind of store the table runs against.
std::vector<StoreKind> store_kinds() {
  // An entry added here runs through every StoreConformance test. Its name becomes part of the
  // test names, where gtest accepts only letters, digits and underscores.
  return {
      {"SQLite", [] { return std::make_unique<SqliteBacking>(); }},
  };
}

// The store is told the time by its caller, so the tests move through days by passing other values
// instead of waiting.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 24 * 60 * 60;
// 30 days are 2,592,000 seconds.
constexpr std::int64_t kTombstoneSeconds = 30 * kDay;

// Byte i is seed + 7i, cut to eight bits: seed 1 gives 1, 8, 15 and seed 2 gives 2, 9, 16. Two
// different seeds therefore differ in every byte.
store::TokenDigest digest_of(std::uint8_t seed) {
  store::TokenDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return digest;
}

// Base64 text of `size` characters that carries `marker` every 64 characters,
// so that any page of it left in a file shows the marker.
std::string marked_base64(const std::string& marker, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(size);
  // `i` counts steps, not characters, since a marker step adds the whole marker. With a marker of
  // 16 characters the next one starts 79 characters on: 16 and then 63 single ones.
  for (std::size_t i = 0; text.size() < size; ++i) {
    if (i % 64 == 0) {
      text += marker;
    } else {
      // 37 has no factor in common with 64, so the 63 steps between two markers pick 63 different
      // characters: step 1 gives index 37, `l`, and step 2 gives 74 - 64 = 10, `K`.
      text += kAlphabet[(i * 37) % 64];
    }
  }
  // The last marker may run past `size`; this cuts the text to exactly the length asked for.
  text.resize(size);
  return text;
}

// By default a note has no view limit and no expiry, and its deletion token is the digest of seed
// 1. The content does not depend on the id, so a test can call this again to get the expected
// bytes.
store::NewNote note(const std::string& id, std::optional<std::int32_t> max_views = std::nullopt,
                    std::optional<std::int64_t> expires_at = std::nullopt) {
  store::NewNote n;
  n.id = id;
  n.deletion_token_digest = digest_of(1);
  n.encrypted_content = marked_base64("Q2FuYXJ5U2VhbGVk", 400);
  n.salt = "U2FsdFNhbHRTYWx0U2FsdA==";
  n.nonce = "Tm9uY2VOb25jZU5vbmNlTm9uY2VOb25j";
  n.content_type = "markdown";
  n.created_at = kNow - 10;
  n.expires_at = expires_at;
  n.max_views = max_views;
  return n;
}

// Holds one fresh database and an open store on it. The helpers unwrap the store's results and
// report an error as a test failure, so the tests read as plain outcomes.
class StoreConformance : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    backing_ = GetParam().make();
    reopen();
  }

  void reopen() {
    // The old store is closed before the file is opened again, so whatever the new one knows must
    // have come from the database. If opening fails, `store_` stays null.
    store_.reset();
    auto opened = store::open(backing_->database());
    ASSERT_TRUE(opened.ok()) << render_error_report(opened.error());
    store_ = std::move(opened).value();
  }

  // Insists on the outcome `created`, so a test that expects a refusal has to call the store
  // directly.
  void create(const store::NewNote& n) {
    auto created = store_->create_note(n);
    ASSERT_TRUE(created.ok()) << render_error_report(created.error());
    ASSERT_EQ(created.value(), store::CreateOutcome::created);
  }

  // This is a real view: it raises the count and may use the note up. After an error the test goes
  // on with a default result, the failure being already recorded.
  store::ViewResult view(const std::string& id, std::int64_t now = kNow) {
    auto viewed = store_->view_note(id, now);
    EXPECT_TRUE(viewed.ok()) << render_error_report(viewed.error());
    return viewed.ok() ? std::move(viewed).value() : store::ViewResult{};
  }

  // Asking for the outcome also spends a view, which matters for notes with a limit.
  store::ViewOutcome outcome(const std::string& id, std::int64_t now = kNow) {
    return view(id, now).outcome;
  }

  // Returns not_found when the call itself fails; the failed expectation tells that case from a
  // real not_found.
  store::DeleteOutcome remove_with(const std::string& id, const store::TokenDigest& digest,
                                   std::int64_t now = kNow) {
    auto deleted = store_->delete_note(id, digest, now);
    EXPECT_TRUE(deleted.ok()) << render_error_report(deleted.error());
    return deleted.ok() ? deleted.value() : store::DeleteOutcome::not_found;
  }

  std::size_t sweep(std::int64_t now) {
    auto swept = store_->sweep_expired(now, 100);
    EXPECT_TRUE(swept.ok()) << render_error_report(swept.error());
    return swept.ok() ? swept.value() : 0;
  }

  // The order of these two matters: members are destroyed in reverse, so the store closes its
  // files before the backing removes their directory.
  std::unique_ptr<Backing> backing_;
  std::unique_ptr<store::Store> store_;
};

using store::DeleteOutcome;
using store::ViewOutcome;

TEST_P(StoreConformance, AViewReturnsTheNoteAndCountsIt) {
  store::NewNote n = note("viewedNote01", std::nullopt, kNow + kDay);
  // Differs from the type that note() sets, so a fixed or default type coming back would show.
  n.content_type = "plaintext";
  create(n);
  // The count that a view returns includes that view, so the first one reports 1 and the third 3.
  for (std::int32_t count = 1; count <= 3; ++count) {
    store::ViewResult result = view(n.id);
    ASSERT_EQ(result.outcome, ViewOutcome::found);
    ASSERT_TRUE(result.note.has_value());
    const store::ViewedNote& viewed = *result.note;
    EXPECT_EQ(viewed.id, n.id);
    EXPECT_EQ(viewed.encrypted_content, n.encrypted_content);
    EXPECT_EQ(viewed.salt, n.salt);
    EXPECT_EQ(viewed.nonce, n.nonce);
    EXPECT_EQ(viewed.content_type, "plaintext");
    EXPECT_EQ(viewed.created_at, n.created_at);
    EXPECT_EQ(viewed.expires_at, n.expires_at);
    EXPECT_EQ(viewed.max_views, std::nullopt);
    EXPECT_EQ(viewed.view_count, count);
  }
}

TEST_P(StoreConformance, AnUnknownIdIsNotFound) {
  create(note("someNoteId01"));
  EXPECT_EQ(outcome("otherNoteId1"), ViewOutcome::not_found);
}

TEST_P(StoreConformance, ViewsPastTheLimitAreGoneAndTheSealedBytesLeaveTheRow) {
  // With a limit of 1 the first view is also the last; with 3 the earlier views must leave the
  // sealed bytes in the row.
  for (std::int32_t max_views : {1, 3}) {
    std::string id = "limitedNote" + std::to_string(max_views);
    create(note(id, max_views));
    for (std::int32_t count = 1; count <= max_views; ++count) {
      EXPECT_TRUE(backing_->row_holds_sealed_bytes(id));
      store::ViewResult result = view(id);
      ASSERT_EQ(result.outcome, ViewOutcome::found) << "view " << count << " of " << max_views;
      EXPECT_EQ(result.note->view_count, count);
      EXPECT_EQ(result.note->max_views, max_views);
      // The last view still returns the sealed bytes that it drops.
      EXPECT_EQ(result.note->encrypted_content, note(id).encrypted_content);
      EXPECT_EQ(result.note->salt, note(id).salt);
    }
    // The row stays as a tombstone without its bytes, which is why later views answer gone and not
    // not_found, even a day later.
    EXPECT_FALSE(backing_->row_holds_sealed_bytes(id));
    EXPECT_EQ(outcome(id), ViewOutcome::gone);
    EXPECT_EQ(outcome(id, kNow + kDay), ViewOutcome::gone);
  }
}

TEST_P(StoreConformance, ANoteIsGoneFromItsExpiryAndTheSweepRemovesIt) {
  create(note("expiringNote", std::nullopt, kNow + 100));
  create(note("lastingNote1"));
  // The expiry is the first second at which the note is gone: at 99 it is found, at 100 it is not.
  EXPECT_EQ(outcome("expiringNote", kNow + 99), ViewOutcome::found);
  EXPECT_EQ(outcome("expiringNote", kNow + 100), ViewOutcome::gone);
  // A sweep one second early removes nothing. The view after it also shows that the gone answer at
  // 100 left the note intact.
  EXPECT_EQ(sweep(kNow + 99), 0u);
  EXPECT_EQ(outcome("expiringNote", kNow + 99), ViewOutcome::found);
  EXPECT_EQ(sweep(kNow + 100), 1u);
  // Asked for at a time before its expiry, the note would still be alive, so not_found can only
  // mean that the sweep removed the row.
  EXPECT_EQ(outcome("expiringNote", kNow + 99), ViewOutcome::not_found);
  EXPECT_EQ(outcome("lastingNote1", kNow + 100), ViewOutcome::found);
}

TEST_P(StoreConformance, ANoteWrittenWithAnExpiryInThePastIsGone) {
  // Such a note is accepted when it is created, and its first view answers gone, not not_found.
  create(note("pastExpiry01", std::nullopt, kNow - 1));
  EXPECT_EQ(outcome("pastExpiry01"), ViewOutcome::gone);
}

TEST_P(StoreConformance, ATombstoneLapsesThirtyDaysAfterTheLastViewOrAtTheExpiry) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> expires_at;
    std::int64_t lapses_at;
  };
  // The tombstone lapses at the earlier of two times, 30 days after the last view and the note's
  // own expiry. An expiry 90 days away gives way to the 30 days, while one a day away cuts them
  // short.
  const Case cases[] = {
      {"neverExpires", std::nullopt, kNow + kTombstoneSeconds},
      {"expiresLater", kNow + 90 * kDay, kNow + kTombstoneSeconds},
      {"expiresSoon1", kNow + kDay, kNow + kDay},
  };
  for (const Case& c : cases) {
    create(note(c.id, 1, c.expires_at));
    EXPECT_EQ(outcome(c.id), ViewOutcome::found) << c.id;
    // One second before the lapse the id is still gone; at the lapse itself it is unknown.
    EXPECT_EQ(outcome(c.id, c.lapses_at - 1), ViewOutcome::gone) << c.id;
    EXPECT_EQ(outcome(c.id, c.lapses_at), ViewOutcome::not_found) << c.id;
  }
  // The rows are still there although the views above already answered not_found. The first sweep
  // comes a second too early, the next takes expiresSoon1, and the last takes the other two,
  // expiresLater well before its own expiry.
  EXPECT_EQ(sweep(kNow + kDay - 1), 0u);
  EXPECT_EQ(sweep(kNow + kDay), 1u);
  EXPECT_EQ(sweep(kNow + kTombstoneSeconds), 2u);
  // At this early time a tombstone that was still stored would answer gone.
  EXPECT_EQ(outcome("neverExpires", kNow + 1), ViewOutcome::not_found);
}

TEST_P(StoreConformance, DeletingNeedsTheRightToken) {
  struct Case {
    std::string name;
    std::optional<std::int32_t> max_views;
    // Views made before the deletion; together with a limit of 1, one view turns the note into a
    // tombstone.
    int views_before;
    std::int64_t now;
    std::uint8_t token_seed;
    DeleteOutcome expected;
    ViewOutcome afterwards;
  };
  // Seed 1 is the token that note() stores. A tombstone still checks the token, and a wrong one
  // leaves it in place; once lapsed, even the right token finds nothing.
  const Case cases[] = {
      {"right token", std::nullopt, 0, kNow, 1, DeleteOutcome::deleted, ViewOutcome::not_found},
      {"wrong token", std::nullopt, 0, kNow, 2, DeleteOutcome::wrong_token, ViewOutcome::found},
      {"tombstone, right token", 1, 1, kNow, 1, DeleteOutcome::deleted, ViewOutcome::not_found},
      {"tombstone, wrong token", 1, 1, kNow, 2, DeleteOutcome::wrong_token, ViewOutcome::gone},
      {"lapsed tombstone", 1, 1, kNow + kTombstoneSeconds, 1, DeleteOutcome::not_found,
       ViewOutcome::not_found},
  };
  int number = 0;
  for (const Case& c : cases) {
    // The cases share one database, so each needs an id of its own.
    std::string id = "deletedNote" + std::to_string(number++);
    create(note(id, c.max_views));
    for (int i = 0; i < c.views_before; ++i) {
      ASSERT_EQ(outcome(id), ViewOutcome::found) << c.name;
    }
    EXPECT_EQ(remove_with(id, digest_of(c.token_seed), c.now), c.expected) << c.name;
    EXPECT_EQ(outcome(id, c.now), c.afterwards) << c.name;
    if (c.expected == DeleteOutcome::deleted) {
      // A deletion leaves no tombstone behind, so repeating it with the right token answers
      // not_found.
      EXPECT_EQ(remove_with(id, digest_of(c.token_seed), c.now), DeleteOutcome::not_found)
          << c.name;
    }
  }
  EXPECT_EQ(remove_with("unknownNote1", digest_of(1)), DeleteOutcome::not_found);
}

TEST_P(StoreConformance, AModeratorRemovesANoteWithoutItsToken) {
  create(note("reportedNote"));
  auto removed = store_->remove_note("reportedNote");
  // Two things are checked: that the call went through, and that its value says whether there was
  // a note to remove. The second call succeeds too, but with false.
  ASSERT_TRUE(removed.ok()) << render_error_report(removed.error());
  EXPECT_TRUE(removed.value());
  EXPECT_EQ(outcome("reportedNote"), ViewOutcome::not_found);
  auto again = store_->remove_note("reportedNote");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
}

TEST_P(StoreConformance, ATakenIdIsRefusedAndTheFirstNoteKept) {
  create(note("duplicateId1"));
  store::NewNote other = note("duplicateId1");
  // The content has to differ, or the view below could not tell which of the two notes was kept.
  other.encrypted_content = "T3RoZXJDb250ZW50T3RoZXI=";
  auto second = store_->create_note(other);
  ASSERT_TRUE(second.ok()) << render_error_report(second.error());
  EXPECT_EQ(second.value(), store::CreateOutcome::id_taken);
  store::ViewResult result = view("duplicateId1");
  ASSERT_EQ(result.outcome, ViewOutcome::found);
  // The id `x` is a filler; only the content that note() gives is compared.
  EXPECT_EQ(result.note->encrypted_content, note("x").encrypted_content);
}

// Many readers at once of a note with few views: exactly as many find it,
// through one store, and through two stores on one database (as two servers
// would be), where nothing in the process keeps the views apart.
TEST_P(StoreConformance, ConcurrentViewsNeverExceedTheLimit) {
  constexpr int kReaders = 200;
  auto second = store::open(backing_->database());
  ASSERT_TRUE(second.ok()) << render_error_report(second.error());
  struct Case {
    std::int32_t max_views;
    int stores;
  };
  // Each pair of limit and store count runs twice, which gives a race another chance to show.
  const Case cases[] = {{1, 1}, {3, 1}, {1, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 2}, {3, 2}};
  int round = 0;
  for (const Case& c : cases) {
    std::vector<store::Store*> stores{store_.get(), second.value().get()};
    // Cuts the list to the first store for a single-store case. With two, even readers use the
    // fixture's store and odd ones the second, 100 each.
    stores.resize(static_cast<std::size_t>(c.stores));
    std::string id = "concurrent" + std::to_string(round++) + "x";
    create(note(id, c.max_views));
    std::vector<store::ViewResult> results(kReaders);
    std::vector<bool> failed(kReaders, false);
    // Holds every reader until all 200 have arrived, so that their views overlap instead of
    // running one after another as the threads start.
    std::latch start(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      // The index is captured by value because the loop changes it while threads run. The rest is
      // captured by reference and outlives the threads, which are joined below.
      readers.emplace_back([&, i] {
        store::Store& through = *stores[static_cast<std::size_t>(i) % stores.size()];
        start.arrive_and_wait();
        auto viewed = through.view_note(id, kNow);
        if (viewed.ok()) {
          results[i] = std::move(viewed).value();
        } else {
          failed[i] = true;
        }
      });
    }
    for (auto& reader : readers) {
      reader.join();
    }
    std::vector<std::int32_t> counts;
    int gone = 0;
    for (int i = 0; i < kReaders; ++i) {
      ASSERT_FALSE(failed[i]);
      if (results[i].outcome == ViewOutcome::found) {
        counts.push_back(results[i].note->view_count);
      } else {
        EXPECT_EQ(results[i].outcome, ViewOutcome::gone);
        ++gone;
      }
    }
    // Readers finish in any order, so the counts are sorted and compared with 1 up to the limit.
    // For a limit of 3 this catches a fourth reader as well as two that were both given count 2.
    std::sort(counts.begin(), counts.end());
    std::vector<std::int32_t> expected;
    for (std::int32_t count = 1; count <= c.max_views; ++count) {
      expected.push_back(count);
    }
    EXPECT_EQ(counts, expected) << c.max_views << " views, " << c.stores << " stores";
    // Everyone else must have been told gone: 197 of 200 readers for a limit of 3.
    EXPECT_EQ(gone, kReaders - c.max_views);
  }
}

TEST_P(StoreConformance, NotesReportsAndMessagesOutliveTheStore) {
  // One view is spent before the store is reopened and one after it, so the second reports 2 only
  // if the first was written to the database.
  create(note("keptNote0001", 2, kNow + kDay));
  store::Report full{"report000001",  {"keptNote0001", "otherNote001", "thirdNote001"},
                     "illegal",       "the password is hunter2",
                     "a@example.org", kNow};
  // Leaves out both optional fields, which must come back as absent and not as empty strings.
  store::Report bare{"report000002", {"keptNote0001"}, "spam",
                     std::nullopt,   std::nullopt,     kNow + 1};
  ASSERT_TRUE(store_->add_report(full).ok());
  ASSERT_TRUE(store_->add_report(bare).ok());
  store::Message first{"Ann", "ann@example.org", "Hello", "A line\nand another", kNow};
  // An empty message text is kept as an empty text.
  store::Message second{"Bob", "bob@example.org", "Again", "", kNow + 2};
  ASSERT_TRUE(store_->add_message(first).ok());
  ASSERT_TRUE(store_->add_message(second).ok());
  ASSERT_EQ(outcome("keptNote0001"), ViewOutcome::found);

  reopen();

  store::ViewResult result = view("keptNote0001");
  ASSERT_EQ(result.outcome, ViewOutcome::found);
  EXPECT_EQ(result.note->view_count, 2);
  auto reports = store_->reports();
  ASSERT_TRUE(reports.ok()) << render_error_report(reports.error());
  ASSERT_EQ(reports.value().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Reports are expected in the order in which they were added, which here is also that of their
    // times; the messages below likewise.
    const store::Report& expected = i == 0 ? full : bare;
    const store::Report& got = reports.value()[i];
    EXPECT_EQ(got.id, expected.id);
    EXPECT_EQ(got.note_ids, expected.note_ids);
    EXPECT_EQ(got.reason, expected.reason);
    EXPECT_EQ(got.description, expected.description);
    EXPECT_EQ(got.reporter_email, expected.reporter_email);
    EXPECT_EQ(got.created_at, expected.created_at);
  }
  auto messages = store_->messages();
  ASSERT_TRUE(messages.ok()) << render_error_report(messages.error());
  ASSERT_EQ(messages.value().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const store::Message& expected = i == 0 ? first : second;
    const store::Message& got = messages.value()[i];
    EXPECT_EQ(got.name, expected.name);
    EXPECT_EQ(got.email, expected.email);
    EXPECT_EQ(got.subject, expected.subject);
    EXPECT_EQ(got.message, expected.message);
    EXPECT_EQ(got.created_at, expected.created_at);
  }
}

TEST_P(StoreConformance, StatsCountLiveNotesTombstonesReportsAndMessages) {
  create(note("liveNote0001"));
  create(note("liveNote0002", 2));
  create(note("usedUpNote01", 1));
  create(note("expiredNote1", std::nullopt, kNow - 1));
  // This view uses up the only one allowed and makes the note a tombstone; without it the counts
  // would be three live notes and one tombstone.
  ASSERT_EQ(outcome("usedUpNote01"), ViewOutcome::found);
  ASSERT_TRUE(store_->add_report({"report000001", {"liveNote0001"}, "spam", {}, {}, kNow}).ok());
  ASSERT_TRUE(store_->add_message({"Ann", "ann@example.org", "Hi", "Text", kNow}).ok());
  auto stats = store_->stats(kNow);
  ASSERT_TRUE(stats.ok()) << render_error_report(stats.error());
  EXPECT_EQ(stats.value().notes, 2);
  // The used-up note and the expired one. An expired note counts here even though no sweep has
  // run.
  EXPECT_EQ(stats.value().tombstones, 2);
  EXPECT_EQ(stats.value().reports, 1);
  EXPECT_EQ(stats.value().messages, 1);
  EXPECT_TRUE(store_->check().ok());
}

TEST_P(StoreConformance, ANewerSchemaIsRefused) {
  create(note("olderNote001"));
  // The store is closed first, so that the version is changed from outside and met by a fresh
  // open.
  store_.reset();
  backing_->set_newer_schema_version();
  auto opened = store::open(backing_->database());
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(render_error_report(opened.error()).find("newer"), std::string::npos)
      << render_error_report(opened.error());
}

// Each way a note's sealed bytes leave: after the next sweep, and after the
// store is closed, the database's files no longer hold them (they did before:
// the search finds what it looks for).
TEST_P(StoreConformance, TheSealedBytesLeaveTheFiles) {
  enum class Way { last_view, deletion, removal, sweep };
  struct Case {
    const char* name;
    Way way;
    std::size_t size;  // below a page, and over several
  };
  const Case cases[] = {
      {"last view, small", Way::last_view, 300}, {"last view, large", Way::last_view, 20000},
      {"deletion, small", Way::deletion, 300},   {"deletion, large", Way::deletion, 20000},
      {"moderator, large", Way::removal, 20000}, {"sweep, small", Way::sweep, 300},
      {"sweep, large", Way::sweep, 20000},
  };
  int number = 0;
  for (const Case& c : cases) {
    // The number makes each marker unique, so bytes left by one case cannot be taken for those of
    // another. The closing `x` ends the number, so that marker 1 would not be found inside marker
    // 10.
    std::string marker = "Q2FuYXJ5TWFya2Vy" + std::to_string(number) + "x";
    std::string salt = "U2FsdE1hcmtlcg" + std::to_string(number) + "xxxxxxx==";
    // The number goes up only here, after the marker and the salt have used it.
    std::string id = "leavingNote" + std::to_string(number++);
    store::NewNote n =
        note(id, c.way == Way::last_view ? std::optional<std::int32_t>(1) : std::nullopt,
             c.way == Way::sweep ? std::optional<std::int64_t>(kNow + 1) : std::nullopt);
    n.encrypted_content = marked_base64(marker, c.size);
    n.salt = salt;
    create(n);
    // Empty means that the kind has no files to search, which skips the test; false would mean
    // that the search missed bytes that should be there.
    std::optional<bool> before = backing_->files_hold(marker);
    if (!before) {
      GTEST_SKIP() << "this kind of store keeps no files of its own";
    }
    ASSERT_TRUE(*before) << c.name;
    ASSERT_EQ(backing_->files_hold(salt), true) << c.name;
    switch (c.way) {
      case Way::last_view:
        ASSERT_EQ(outcome(id), ViewOutcome::found);
        break;
      case Way::deletion:
        ASSERT_EQ(remove_with(id, digest_of(1)), DeleteOutcome::deleted);
        break;
      case Way::removal:
        ASSERT_TRUE(store_->remove_note(id).ok());
        break;
      case Way::sweep:
        ASSERT_EQ(sweep(kNow + 1), 1u);
        break;
    }
    // The store's periodic sweep, while it is open; then closed.
    sweep(kNow + 1);
    EXPECT_EQ(backing_->files_hold(marker), false) << c.name << ", open";
    EXPECT_EQ(backing_->files_hold(salt), false) << c.name << ", open";
    store_.reset();
    EXPECT_EQ(backing_->files_hold(marker), false) << c.name;
    EXPECT_EQ(backing_->files_hold(salt), false) << c.name;
    // The next case uses the same database through a new store.
    reopen();
  }
}

TEST_P(StoreConformance, A64MiBNoteRoundTrips) {
  // The Base64 text of 64 MiB of sealed bytes and the tag.
  constexpr std::size_t kSealed = 64 * 1024 * 1024 + 16;
  store::NewNote n = note("largeNote001", 1);
  // Base64 writes 4 characters for each 3 bytes or part of them: 67,108,880 bytes round up to
  // 22,369,627 groups, or 89,478,508 characters.
  n.encrypted_content = marked_base64("TGFyZ2U", (kSealed + 2) / 3 * 4);
  create(n);
  // Reads the note back through a new store, so it must have reached the file whole.
  reopen();
  store::ViewResult result = view(n.id);
  ASSERT_EQ(result.outcome, ViewOutcome::found);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both texts of some 89 million
  // characters.
  EXPECT_TRUE(result.note->encrypted_content == n.encrypted_content);
  EXPECT_EQ(outcome(n.id), ViewOutcome::gone);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreConformance, ::testing::ValuesIn(store_kinds()),
                         [](const ::testing::TestParamInfo<StoreKind>& kind) {
                           return kind.param.name;
                         });

// What only the SQLite file shows.

TEST(SqliteStore, TheFileAndItsLogAreReadableByTheOwnerAlone) {
  TemporaryDirectory directory;
  std::string path = (directory.path() / "private.db").string();
  // Whatever the process's umask lets through.
  mode_t old_mask = ::umask(0);
  auto opened = store::open(path);
  ::umask(old_mask);
  ASSERT_TRUE(opened.ok()) << render_error_report(opened.error());
  // The store stays open after this write, so that the log and its index exist when they are
  // looked at.
  ASSERT_EQ(opened.value()->create_note(note("privateNote1")).ok(), true);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat status {};
    ASSERT_EQ(::stat((path + suffix).c_str(), &status), 0) << suffix;
    // Masks off the file type, which st_mode also carries, and leaves the permission bits.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(SqliteStore, AFileThatIsNoDatabaseIsRefused) {
  TemporaryDirectory directory;
  std::string path = (directory.path() / "text.db").string();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the store opens the path.
  std::ofstream(path) << std::string(8192, 'x');
  auto opened = store::open(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(read_file(path), std::string(8192, 'x'));
}

TEST(SqliteStore, AnotherProgramsDatabaseIsRefusedAndLeftAsItIs) {
  TemporaryDirectory directory;
  std::string path = (directory.path() / "other.db").string();
  // A valid SQLite file with a table that is not the store's. The helper closes its connection, so
  // the bytes read next are the finished file.
  sqlite_run(path, "CREATE TABLE accounts (name TEXT)");
  std::string before = read_file(path);
  auto opened = store::open(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(render_error_report(opened.error()).find("not a note store"), std::string::npos)
      << render_error_report(opened.error());
  EXPECT_EQ(read_file(path), before);
}

TEST(SqliteStore, AFileInAMissingDirectoryIsRefused) {
  TemporaryDirectory directory;
  auto opened = store::open((directory.path() / "missing" / "notes.db").string());
  ASSERT_FALSE(opened.ok());
  // The system's own text for a missing path; it shows that the store does not create the
  // directory and that the cause reaches the report.
  EXPECT_NE(render_error_report(opened.error()).find("No such file or directory"),
            std::string::npos);
}

// In a child process: writes `n` to the store at `path` under a limit on the
// size of the files it writes, and exits with 0 when that failed for want of
// room.
[[noreturn]] void write_without_room(const std::string& path, const store::NewNote& n) {
  // Growing a file past the limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with an error that the store can report.
  std::signal(SIGXFSZ, SIG_IGN);
  constexpr rlim_t kLimit = 1024 * 1024;
  // 1 MiB for any file that this process writes, half of what the test's note needs.
  rlimit limit{kLimit, kLimit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::_Exit(2);
  }
  auto opened = store::open(path);
  if (!opened.ok()) {
    std::_Exit(3);
  }
  auto created = opened.value()->create_note(n);
  if (!created.ok()) {
    std::fputs(render_error_report(created.error()).c_str(), stderr);
  }
  // The exit code tells the parent what happened: 2 the limit was not set, 3 the store did not
  // open, 4 the note was written after all, 5 it failed for another reason. _Exit runs no
  // destructors, so the child neither closes the store nor removes the directory, which the parent
  // still needs.
  std::_Exit(created.ok() ? 4 : store::is_storage_full(created.error()) ? 0 : 5);
}

// A write that finds no room to grow the file (here over the process's limit
// on file sizes; a disk without space or a user over quota alike) fails with
// the error that the service answers as a full store.
TEST(SqliteStoreDeathTest, AWriteThatFindsNoRoomSaysTheStorageIsFull) {
  TemporaryDirectory directory;
  std::string path = (directory.path() / "full.db").string();
  {
    // Creates the database and closes it again, so that the child opens an existing file and
    // shares no open connection with this process.
    auto opened = store::open(path);
    ASSERT_TRUE(opened.ok()) << render_error_report(opened.error());
  }
  store::NewNote large = note("noRoomNote01");
  large.encrypted_content = marked_base64("Tm9Sb29t", 2 * 1024 * 1024);
  // The statement runs in a child process, so the limit and the ignored signal end with it and the
  // parent can open the store as usual.
  EXPECT_EXIT(write_without_room(path, large), ::testing::ExitedWithCode(0), "");
  // What was acknowledged before is still there, and the note is not.
  auto opened = store::open(path);
  ASSERT_TRUE(opened.ok()) << render_error_report(opened.error());
  auto viewed = opened.value()->view_note(large.id, kNow);
  ASSERT_TRUE(viewed.ok()) << render_error_report(viewed.error());
  EXPECT_EQ(viewed.value().outcome, ViewOutcome::not_found);
}

TEST(StoreFailures, AFullStoreIsToldFromAnUnavailableOne) {
  EXPECT_TRUE(store::is_storage_full(store::storage_full_error({"disk full"})));
  EXPECT_TRUE(
      store::is_storage_full(store::storage_full_error({"disk full"}).context("Could not write")));
  EXPECT_FALSE(store::is_storage_full(store::unavailable_error({"I/O error"})));
}

}  // namespace
