// The tool servers' database connection behind its own lock, shared between a
// server and whoever created it (the desktop program keeps a handle to swap
// the database file underneath).
#pragma once

#include <memory>

#include "vl_core/error.h"
#include "vl_core/locked.h"
#include "vl_core/sqlite.h"

namespace vl_core {

using SharedConnection = std::shared_ptr<Locked<sql::Connection>>;

// The error for a poisoned connection lock: "db lock: {}".
Error db_lock_error(const LockPoisoned& failure);

// Replaces the connection behind the lock by a fresh in-memory database, which
// closes the database file. Tools keep working but see no tables until a new
// connection is put in place.
Result<void> release_connection(const SharedConnection& shared);

}  // namespace vl_core
