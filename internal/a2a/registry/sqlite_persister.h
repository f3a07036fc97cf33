// SQLitePersister keeps the registry's snapshot in one SQLite database file
// (tables registry_meta and registry_nodes). It owns one connection; `mu`
// serialises every call on it (the role of a one-connection pool), so the
// persister may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/a2a/registry/store.h"

struct sqlite3;

namespace zarn::registry {

class SQLitePersister final : public Persister {
 public:
  ~SQLitePersister() override;
  SQLitePersister(const SQLitePersister&) = delete;
  SQLitePersister& operator=(const SQLitePersister&) = delete;

  // Closes the connection; a second Close reports no error. After it every
  // Save and Load fails with "database is closed" under the step's message.
  MaybeError Close() override;
  // The stored state, or NoPersistedState() (that very value) when both
  // tables are empty.
  Result<PersistedState> Load(const common::Context& ctx) override;
  // Replaces the stored state in one transaction; a failure rolls back and
  // leaves the last committed snapshot whole.
  MaybeError Save(const common::Context& ctx, const PersistedState& state) override;

 private:
  friend Result<std::shared_ptr<SQLitePersister>> OpenSQLitePersister(const std::string& path);
  explicit SQLitePersister(sqlite3* handle) : db(handle) {}

  std::mutex mu;
  sqlite3* db;  // guarded by mu; null once closed
};

// Opens (creating when missing) the database at exactly `path`, creating its
// directory with mode 0700, applies the connection pragmas, checks that the
// file answers and creates the tables.
Result<std::shared_ptr<SQLitePersister>> OpenSQLitePersister(const std::string& path);

// The query part of the database's data-source name: the four connection
// pragmas, in the order they are applied, escaped as URL query components.
std::string pragmaQuery();

// Creates the two tables when they do not exist yet.
MaybeError migrateSQLite(sqlite3* db);

}  // namespace zarn::registry
