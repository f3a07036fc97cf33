#include "internal/a2a/registry/sqlite_persister.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/a2a/registry/codec.h"
#include "internal/common/json.h"
#include "internal/common/strings.h"
#include "internal/common/time.h"

namespace zarn::registry {
namespace {

// The connection pragmas, applied in this order on the connection.
constexpr const char* kPragmas[] = {"busy_timeout(5000)", "journal_mode(WAL)",
                                    "synchronous(NORMAL)", "foreign_keys(1)"};

constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS registry_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kCreateNodes =
    "CREATE TABLE IF NOT EXISTS registry_nodes (id TEXT PRIMARY KEY, payload TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";
constexpr const char* kInsertNode =
    "INSERT INTO registry_nodes (id, payload, updated_at) VALUES (?, ?, ?)";
constexpr const char* kUpsertMeta =
    "INSERT INTO registry_meta (key, value) VALUES (?, ?)\n\t\t\t ON CONFLICT(key) DO UPDATE SET "
    "value = excluded.value";

// How many virtual-machine steps run between two looks at the context.
constexpr int kProgressSteps = 1000;

Error closedError() { return Error::Plain("sql: database is closed"); }

Error sqliteError(sqlite3* db, int rc) {
  if (db == nullptr)
    return Error::Plain(std::string(sqlite3_errstr(rc)) + " (" + std::to_string(rc) + ")");
  return Error::Plain(std::string(sqlite3_errmsg(db)) + " (" +
                      std::to_string(sqlite3_extended_errcode(db)) + ")");
}

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One call's use of the connection. With a context, every statement first
// checks that the context still runs, and a progress handler interrupts a
// running statement once the context ends; the failure then reports the
// context's end rather than SQLite's "interrupted".
class Conn {
 public:
  Conn(sqlite3* db, const common::Context* ctx) : db_(db), ctx_(ctx) {
    if (ctx_ != nullptr) {
      sqlite3_progress_handler(db_, kProgressSteps, &Conn::onProgress,
                               const_cast<common::Context*>(ctx_));
    } else {
      sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
  }
  ~Conn() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  MaybeError ended() const {
    if (ctx_ != nullptr && ctx_->Done()) return Error::FromContext(ctx_->Err());
    return std::nullopt;
  }

  Error failure(int rc) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ != nullptr && ctx_->Done()) {
      return Error::FromContext(ctx_->Err());
    }
    return sqliteError(db_, rc);
  }

  Result<StmtPtr> prepare(std::string_view sql) {
    if (auto e = ended()) return *e;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    StmtPtr s(raw);
    if (rc != SQLITE_OK) return failure(rc);
    if (!s) return Error::Plain("empty statement");
    return Result<StmtPtr>(std::move(s));
  }

  // Binds args as text and steps the statement to its end, dropping rows.
  // The statement is left reset, so no statement stays active.
  MaybeError run(sqlite3_stmt* s, std::initializer_list<std::string_view> args = {}) {
    if (auto e = ended()) return e;
    sqlite3_reset(s);
    int i = 1;
    for (std::string_view a : args) {
      // A null pointer would bind SQL NULL; an empty text must stay "".
      int rc = sqlite3_bind_text64(s, i++, a.data() != nullptr ? a.data() : "", a.size(),
                                   SQLITE_STATIC, SQLITE_UTF8);
      if (rc != SQLITE_OK) {
        Error err = failure(rc);
        sqlite3_clear_bindings(s);
        return err;
      }
    }
    MaybeError result;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) continue;
      if (rc != SQLITE_DONE) result = failure(rc);
      break;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return result;
  }

  MaybeError exec(std::string_view sql, std::initializer_list<std::string_view> args = {}) {
    auto s = prepare(sql);
    if (!s.ok()) return s.error();
    return run(s->get(), args);
  }

  // One step of a query: true for a row, false at the end.
  Result<bool> step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return failure(rc);
  }

 private:
  static int onProgress(void* p) { return static_cast<const common::Context*>(p)->Done() ? 1 : 0; }

  sqlite3* db_;
  const common::Context* ctx_;
};

// Reads column i as text, valid until the statement steps again; a NULL
// column cannot be read as a text.
MaybeError columnView(sqlite3_stmt* s, int i, std::string_view* out) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    return Error::Plain("sql: Scan error on column index " + std::to_string(i) + ", name " +
                        common::Quote(sqlite3_column_name(s, i)) +
                        ": converting NULL to string is unsupported");
  }
  const unsigned char* t = sqlite3_column_text(s, i);
  const int n = sqlite3_column_bytes(s, i);
  *out = t == nullptr ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
  return std::nullopt;
}

MaybeError columnText(sqlite3_stmt* s, int i, std::string* out) {
  std::string_view v;
  if (auto e = columnView(s, i, &v)) return e;
  out->assign(v);
  return std::nullopt;
}

// Filling a large fresh list faults its memory in a page at a time, and
// such faults are costly (on virtual machines, dearer than decoding the
// records that fill the page). Where the kernel allows it, the list's
// interior is backed by transparent huge pages instead: one fault per 2 MiB.
// A kernel without them refuses the advice, which changes nothing.
void adviseHugePages(const void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t hi = (begin + bytes) & ~(kHuge - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

// How many node rows the table holds, to size the loaded list at once (a
// growing list of large records moves every record and touches twice the
// memory). Asked while the node query is open on the same connection, it
// counts the rows that query reads; it is only a hint all the same: 0 when
// the count cannot be read, and the query's own errors are reported by it.
size_t nodeRowsHint(Conn& c) {
  auto q = c.prepare("SELECT count(*) FROM registry_nodes");
  if (!q.ok()) return 0;
  auto row = c.step(q->get());
  if (!row.ok() || !*row) return 0;
  const sqlite3_int64 n = sqlite3_column_int64(q->get(), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// The directory part of a path: up to its last "/", cleaned; "." without one.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return common::CleanPath(std::string_view(path).substr(0, slash + 1));
}

// mkdir -p with mode 0700 (before the umask); existing directories are fine.
MaybeError mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::Plain("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = mkdirAll(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::Plain("mkdir " + dir + ": " + std::strerror(err));
  }
  return std::nullopt;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A signed decimal: an optional "+" or "-", then digits only.
std::optional<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return std::nullopt;
  std::string_view text = neg ? s : digits;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// An unsigned decimal: digits only.
std::optional<uint64_t> parseUint64(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Parses text as exactly one JSON value.
MaybeError parseOneJson(std::string_view text, common::JsonValue* v) {
  common::JsonParse p = common::ParseJson(text, v, /*only_value=*/true);
  switch (p.status) {
    case common::JsonStatus::kOk:
      return std::nullopt;
    case common::JsonStatus::kEmpty:
      return Error::Plain("unexpected end of JSON input");
    default:
      return Error::Plain(p.error.empty() ? "malformed JSON" : p.error);
  }
}

std::string approvedText(const std::optional<std::vector<std::string>>& approved) {
  if (!approved) return "null";
  std::string out = "[";
  for (size_t i = 0; i < approved->size(); ++i) {
    if (i > 0) out.push_back(',');
    common::AppendJsonString(&out, (*approved)[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string pragmaQuery() {
  std::string q;
  for (const char* p : kPragmas) {
    if (!q.empty()) q.push_back('&');
    q += queryEscape("_pragma");
    q.push_back('=');
    q += queryEscape(p);
  }
  return q;
}

MaybeError migrateSQLite(sqlite3* db) {
  Conn c(db, nullptr);
  for (const char* stmt : {kCreateMeta, kCreateNodes}) {
    if (auto e = c.exec(stmt)) return e;
  }
  return std::nullopt;
}

Result<std::shared_ptr<SQLitePersister>> OpenSQLitePersister(const std::string& path) {
  if (common::TrimSpace(path).empty()) return Error::Plain("registry: sqlite path is empty");

  std::string dir = dirOf(path);
  if (!dir.empty() && dir != ".") {
    if (auto e = mkdirAll(dir)) return Error::Wrap("registry: create data directory", *e);
  }

  // The file is opened at exactly this path: never as a URI, so "?", "#" and
  // "%" in it keep their plain meaning. This SQLite treats names beginning
  // with "file:" as URIs even without SQLITE_OPEN_URI, so such a relative
  // name is given as "./file:...", the same file.
  if (path.find('\0') != std::string::npos) {
    return Error::Wrap("registry: open sqlite", Error::Plain("path contains a NUL byte"));
  }
  std::string filename = path.rfind("file:", 0) == 0 ? "./" + path : path;
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(filename.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (db == nullptr) return Error::Wrap("registry: open sqlite", sqliteError(nullptr, rc));
  auto fail = [&db](const char* msg, const Error& cause) -> Error {
    sqlite3_close_v2(db);
    return Error::Wrap(msg, cause);
  };
  if (rc != SQLITE_OK) return fail("registry: reach sqlite", sqliteError(db, rc));

  MaybeError reachErr;
  {
    // What opening the first connection does: the pragmas in order, then a
    // trivial query. A file that is not a database fails here, untouched.
    Conn c(db, nullptr);
    for (const char* p : kPragmas) {
      if ((reachErr = c.exec(std::string("PRAGMA ") + p))) break;
    }
    if (!reachErr) reachErr = c.exec("select 1");
  }
  // The handle is closed only after the Conn above has ended: its destructor
  // still uses the handle (closing first was a use after free).
  if (reachErr) return fail("registry: reach sqlite", *reachErr);
  if (auto e = migrateSQLite(db)) return fail("registry: migrate sqlite", *e);
  return std::shared_ptr<SQLitePersister>(new SQLitePersister(db));
}

SQLitePersister::~SQLitePersister() {
  if (db != nullptr) sqlite3_close_v2(db);
}

MaybeError SQLitePersister::Close() {
  std::lock_guard lock(mu);
  if (db == nullptr) return std::nullopt;
  int rc = sqlite3_close_v2(db);
  db = nullptr;
  if (rc != SQLITE_OK) return sqliteError(nullptr, rc);
  return std::nullopt;
}

MaybeError SQLitePersister::Save(const common::Context& ctx, const PersistedState& state) {
  std::lock_guard lock(mu);
  if (db == nullptr) return Error::Wrap("registry: begin snapshot", closedError());

  Conn c(db, &ctx);
  if (auto e = c.exec("BEGIN")) return Error::Wrap("registry: begin snapshot", *e);

  // Every way out without a commit rolls back (ignoring the rollback's own
  // result), so the last committed snapshot stays whole. The rollback runs
  // without the context: it must not be interrupted by its end.
  bool committed = false;
  struct Rollback {
    sqlite3* db;
    const bool& committed;
    ~Rollback() {
      if (!committed) Conn(db, nullptr).exec("ROLLBACK");
    }
  } rollback{db, committed};

  if (auto e = c.exec("DELETE FROM registry_nodes")) {
    return Error::Wrap("registry: clear snapshot", *e);
  }

  if (!state.Records.empty()) {
    auto insert = c.prepare(kInsertNode);
    for (const Record& r : state.Records) {
      std::string payload;
      std::string encodeErr;
      if (!EncodeRecordPayload(r, &payload, &encodeErr)) {
        return Error::Wrap("registry: encode node " + r.NodeID, Error::Plain(encodeErr));
      }
      common::Time utc = r.UpdatedAt.UTC();
      std::optional<std::string> updated = common::FormatRFC3339(utc);
      std::string updatedAt = updated ? *updated : common::FormatRFC3339OrClamp(utc);
      if (!insert.ok()) return Error::Wrap("registry: write node " + r.NodeID, insert.error());
      if (auto e = c.run(insert->get(), {r.NodeID, payload, updatedAt})) {
        return Error::Wrap("registry: write node " + r.NodeID, *e);
      }
    }
  }

  auto upsert = c.prepare(kUpsertMeta);
  const std::pair<const char*, std::string> meta[] = {
      {"schema_version", std::to_string(state.SchemaVersion)},
      {"revision", std::to_string(state.Revision)},
      {"approved", approvedText(state.Approved)},
  };
  for (const auto& [key, value] : meta) {
    if (!upsert.ok())
      return Error::Wrap(std::string("registry: write meta ") + key, upsert.error());
    if (auto e = c.run(upsert->get(), {key, value})) {
      return Error::Wrap(std::string("registry: write meta ") + key, *e);
    }
  }

  if (auto e = c.exec("COMMIT")) return Error::Wrap("registry: commit snapshot", *e);
  committed = true;
  return std::nullopt;
}

Result<PersistedState> SQLitePersister::Load(const common::Context& ctx) {
  std::lock_guard lock(mu);
  if (db == nullptr) return Error::Wrap("registry: read nodes", closedError());

  Conn c(db, &ctx);
  PersistedState st;

  {
    auto q = c.prepare("SELECT id, payload FROM registry_nodes ORDER BY id");
    if (!q.ok()) return Error::Wrap("registry: read nodes", q.error());
    auto row = c.step(q->get());
    if (!row.ok()) return Error::Wrap("registry: read nodes", row.error());
    if (*row) {
      st.Records.reserve(nodeRowsHint(c));
      adviseHugePages(st.Records.data(), st.Records.capacity() * sizeof(Record));
    }
    std::string_view id;
    std::string_view payload;
    while (*row) {
      if (auto e = columnView(q->get(), 0, &id)) return Error::Wrap("registry: scan node", *e);
      if (auto e = columnView(q->get(), 1, &payload)) return Error::Wrap("registry: scan node", *e);
      // Payloads this registry wrote are read directly into their place in
      // the list; any other text goes through the general reader, which also
      // words every error.
      Record& rec = st.Records.emplace_back();
      if (!DecodeRecordPayloadFast(payload, &rec)) {
        rec = Record();
        common::JsonValue v;
        if (auto e = parseOneJson(payload, &v)) {
          return Error::Wrap("registry: decode node " + std::string(id), *e);
        }
        std::string decodeErr;
        if (!DecodeRecordPayload(v, payload, &rec, &decodeErr)) {
          return Error::Wrap("registry: decode node " + std::string(id), Error::Plain(decodeErr));
        }
      }
      if (rec.NodeID.empty()) rec.NodeID = id;
      row = c.step(q->get());
      if (!row.ok()) return Error::Wrap("registry: iterate nodes", row.error());
    }
  }

  std::map<std::string, std::string> meta;
  {
    auto q = c.prepare("SELECT key, value FROM registry_meta");
    if (!q.ok()) return Error::Wrap("registry: read meta", q.error());
    auto row = c.step(q->get());
    if (!row.ok()) return Error::Wrap("registry: read meta", row.error());
    std::string key;
    std::string value;
    while (*row) {
      if (auto e = columnText(q->get(), 0, &key)) return Error::Wrap("registry: scan meta", *e);
      if (auto e = columnText(q->get(), 1, &value)) return Error::Wrap("registry: scan meta", *e);
      meta[key] = value;
      row = c.step(q->get());
      if (!row.ok()) return Error::Wrap("registry: iterate meta", row.error());
    }
  }

  if (meta.empty() && st.Records.empty()) return NoPersistedState();

  if (auto it = meta.find("schema_version"); it != meta.end()) {
    auto v = parseInt64(it->second);
    if (!v) return Error::Plain("registry: bad schema version " + common::Quote(it->second));
    st.SchemaVersion = *v;
  }
  if (auto it = meta.find("revision"); it != meta.end()) {
    auto v = parseUint64(it->second);
    if (!v) return Error::Plain("registry: bad revision " + common::Quote(it->second));
    st.Revision = *v;
  }
  if (auto it = meta.find("approved"); it != meta.end()) {
    common::JsonValue v;
    if (auto e = parseOneJson(it->second, &v))
      return Error::Wrap("registry: bad approval list", *e);
    if (!v.IsNull()) {
      std::vector<std::string> ids;
      std::string err;
      if (!common::JsonGetStrings(v, "approved", &ids, &err)) {
        return Error::Wrap("registry: bad approval list", Error::Plain(err));
      }
      st.Approved = std::move(ids);
    }
  }
  return st;
}

}  // namespace zarn::registry
