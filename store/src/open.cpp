#include <string_view>

#include "sqlite_store.hpp"
#include "store/store.hpp"

namespace store {
namespace {

bool names_postgresql(std::string_view database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

// The PostgreSQL store, for a postgresql:// or postgres:// URI.
Result<std::unique_ptr<Store>> open_postgresql(const std::string& /*uri*/) {
  return ErrorChain("PostgreSQL support is not built in");
}

}  // namespace

Result<std::unique_ptr<Store>> open(const std::string& database) {
  if (names_postgresql(database)) {
    return open_postgresql(database);
  }
  return open_sqlite(database);
}

}  // namespace store
