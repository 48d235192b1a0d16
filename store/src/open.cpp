/*
 * Picks the backend from the database string's prefix and hands the string on unchanged.
 */
#include <string_view>

#include "postgresql_store.hpp"
#include "sqlite_store.hpp"
#include "store/store.hpp"

namespace store {
namespace {

// The match is case-sensitive; any other string, even an empty one, goes to SQLite.
bool names_postgresql(std::string_view database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

}  // namespace

Result<std::unique_ptr<Store>> open(const std::string& database) {
  if (names_postgresql(database)) {
    return open_postgresql(database);
  }
  return open_sqlite(database);
}

}  // namespace store
