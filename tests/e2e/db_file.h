// Test-side access to registry database files: a temporary directory that
// removes itself, and a raw SQLite connection for looking into (or tampering
// with) a file behind the registry's back. Each object belongs to one thread.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarn::e2e {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/zarn-e2e-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One raw SQLite connection to a file (created when missing).
class DbFile {
 public:
  explicit DbFile(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~DbFile() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;

  bool ok() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }

  // Runs one statement with text parameters; the number of rows it changed,
  // or nullopt on failure (see error()).
  std::optional<int> Exec(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto rows = Query(sql, args);
    if (!rows) return std::nullopt;
    return sqlite3_changes(db_);
  }

  // The first column of every row as text (NULL as ""), or nullopt on
  // failure (see error()).
  std::optional<std::vector<std::string>> Query(const std::string& sql,
                                                const std::vector<std::string>& args = {}) {
    if (db_ == nullptr) return std::nullopt;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace zarn::e2e
