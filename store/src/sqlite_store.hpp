// The note store in one SQLite file.
#pragma once

#include <memory>
#include <string>

#include "store/store.hpp"

namespace store {

// Opens (creating it with mode 0600 when missing) the SQLite file at `path`
// and migrates its schema to the current version.
Result<std::unique_ptr<Store>> open_sqlite(const std::string& path);

}  // namespace store
