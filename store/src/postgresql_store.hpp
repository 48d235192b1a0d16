// The PostgreSQL store: the notes of several servers in one shared database,
// reached through libpq.
//
// A small pool of connections serves the threads that call the store; a
// connection that the database has closed (a restart) is replaced on the next
// call, so that service resumes by itself once the database is back. While it
// is down, every call fails at once with an ErrorChain instead of waiting.
#pragma once

#include <memory>
#include <string>

#include "store/store.hpp"

namespace store {

// Opens the database that the postgresql:// (or postgres://) URI names and
// migrates its schema to the current version, once even when several servers
// start at the same moment.
Result<std::unique_ptr<Store>> open_postgresql(const std::string& uri);

}  // namespace store
