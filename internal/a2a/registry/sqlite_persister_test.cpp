/*
 * Exercises the SQLite persister against real files in a fresh temporary directory per test. It
 * covers opening (path checks, parent directory creation, odd names, foreign or damaged files),
 * the Save and Load round trip, the JSON payload and meta value rules, and how failed writes,
 * ended contexts and deadlines leave the committed snapshot untouched. The fixture opens
 * persisters through OpenSQLitePersister and also reads and writes the same file with the raw
 * sqlite3 API. That lets tests seed rows the persister would never write and inspect exactly what
 * it stored. Most tests create the tables with one open and close, change rows with raw SQL, then
 * read back through a new persister.
 */
#include "internal/a2a/registry/sqlite_persister.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/common/context.h"

namespace zarn::registry {
namespace {

using common::Context;

// A fresh directory per test, removed afterwards.
class SQLitePersisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
    // non-const string; the name it builds becomes the test's directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-sqlite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir + "/registry.db";
  }
  // remove_all also takes the nested directories, odd file names and any -wal or -shm side files
  // the tests leave behind.
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<SQLitePersister> open(const std::string& p) {
    auto r = OpenSQLitePersister(p);
    // A failure here is a non-fatal EXPECT that prints the error text; the helper then returns
    // null, so each caller must ASSERT_TRUE on the result before using it.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : nullptr;
  }

  // Direct SQL on the file, beside the persister.
  static void rawExec(const std::string& p, const std::string& sql) {
    // Opens its own connection, so it sees only what a persister has committed; sqlite3_open
    // creates the file when it is missing.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  static std::vector<std::vector<std::string>> rawQuery(const std::string& p,
                                                        const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      // Each column is copied with its byte count, so embedded NUL bytes are kept.
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        // The byte count is read after sqlite3_column_text, so it counts the text form of the
        // value rather than its stored type.
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>",
                         static_cast<size_t>(sqlite3_column_bytes(s, i)));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
  }

  // A database file with the tables and the given rows, no persister open.
  void seed(const std::string& sql) {
    // Opening creates both tables; closing before the raw SQL means no persister connection is
    // open while the seed rows are written.
    auto p = open(path);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->Close());
    rawExec(path, sql);
  }

  // Opens a new persister for every read, so each load goes through the open checks again and sees
  // the file's current committed rows.
  Result<PersistedState> loadFresh() {
    auto p = open(path);
    if (!p) return Error::Plain("open failed");
    return p->Load(Context::Background());
  }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir;
  std::string path;
};

// Fills every field with values that can go wrong in a round trip: a card holding nested arrays,
// null and bool, a description with angle brackets, times with nanoseconds, and non-UTC offsets.
Record fullRecord(const std::string& id) {
  Record r;
  r.NodeID = id;
  r.PublicKey = "key-" + id;
  r.Endpoints = std::vector<std::string>{"https://a.example.com/x", "http://b.example.com"};
  r.Card_ = Card{"agent-card", R"({"name":"n","v":[1,2.5,null,{"k":true}]})"};
  r.Skills = std::vector<Skill>{
      {"s1", "Skill One", "does <things>", std::vector<std::string>{"t1"}, std::nullopt},
      {"s2", "", "", std::nullopt, std::vector<std::string>{"e1", "e2"}}};
  r.Labels = std::vector<std::string>{"blue", "green"};
  r.Status_ = kStatusUp;
  r.Liveness_ = kLivenessHeartbeat;
  r.Generation = 3;
  // The third argument is the zone offset in seconds; SaveThenLoadGivesTheSameState checks that +2
  // h and -5 h come back unchanged.
  r.RegisteredAt = Time::FromUnix(1780000000, 123456789, 2 * 3600);
  r.UpdatedAt = Time::FromUnix(1780000100, 250000000, 2 * 3600);
  r.LastHeartbeat = Time::FromUnix(1780000200, 0, -5 * 3600);
  r.LastProbe = Time::FromUnix(1780000300, 1, 0);
  r.Probe = ProbeResult{true, 200, 15, "", Time::FromUnix(1780000300, 1, 0)};
  return r;
}

// A record with absent card, skills and probe and a present empty list.
Record sparseRecord(const std::string& id) {
  Record r;
  r.NodeID = id;
  r.Labels = std::vector<std::string>{};
  r.Status_ = kStatusRegistered;
  r.Liveness_ = kLivenessProbe;
  r.Generation = 1;
  return r;
}

void expectSameRecord(const Record& a, const Record& b) {
  EXPECT_EQ(a.NodeID, b.NodeID);
  EXPECT_EQ(a.PublicKey, b.PublicKey);
  EXPECT_EQ(a.Endpoints, b.Endpoints);
  EXPECT_EQ(a.Card_, b.Card_);
  EXPECT_EQ(a.Skills, b.Skills);
  EXPECT_EQ(a.Labels, b.Labels);
  EXPECT_EQ(a.Status_, b.Status_);
  EXPECT_EQ(a.Liveness_, b.Liveness_);
  EXPECT_EQ(a.Generation, b.Generation);
  EXPECT_TRUE(a.RegisteredAt.Equal(b.RegisteredAt));
  EXPECT_TRUE(a.UpdatedAt.Equal(b.UpdatedAt));
  EXPECT_TRUE(a.LastHeartbeat.Equal(b.LastHeartbeat));
  EXPECT_TRUE(a.LastProbe.Equal(b.LastProbe));
  // ASSERT stops the comparison when only one record has a probe, so the dereferences below run
  // only when both have one.
  ASSERT_EQ(a.Probe.has_value(), b.Probe.has_value());
  if (a.Probe) {
    EXPECT_EQ(a.Probe->OK, b.Probe->OK);
    EXPECT_EQ(a.Probe->StatusCode, b.Probe->StatusCode);
    EXPECT_EQ(a.Probe->DurationMS, b.Probe->DurationMS);
    EXPECT_EQ(a.Probe->Error, b.Probe->Error);
    EXPECT_TRUE(a.Probe->At.Equal(b.Probe->At));
  }
}

PersistedState sampleState() {
  PersistedState st;
  st.Revision = 7;
  // The records are listed with "zarn:b" before "zarn:a" so that the ascending id order of a load
  // shows up as a swap.
  st.Records = {fullRecord("zarn:b"), sparseRecord("zarn:a")};
  st.Approved = std::vector<std::string>{"a", "b<"};
  return st;
}

TEST(PragmaQuery, IsTheExactEscapedText) {
  EXPECT_EQ(pragmaQuery(),
            "_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29&_pragma=synchronous%"
            "28NORMAL%29&_pragma=foreign_keys%281%29");
}

// A brand-new file gets both tables and WAL journaling, yet Load reports NoPersistedState rather
// than an empty state.
TEST_F(SQLitePersisterTest, NewFileHasBothTablesInWalModeAndNoState) {
  auto p = open(path);
  ASSERT_TRUE(p);
  auto st = p->Load(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(NoPersistedState()));
  EXPECT_EQ(st.error().Text(), "registry: no persisted state");
  EXPECT_EQ(rawQuery(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"registry_meta"}, {"registry_nodes"}}));
  EXPECT_EQ(rawQuery(path, "PRAGMA journal_mode"),
            (std::vector<std::vector<std::string>>{{"wal"}}));
  EXPECT_FALSE(p->Close());
}

TEST_F(SQLitePersisterTest, BlankPathIsRefused) {
  // Whitespace-only paths are refused with the same message as the empty one.
  for (const char* blank : {"", "   ", "\t\n "}) {
    auto r = OpenSQLitePersister(blank);
    ASSERT_FALSE(r.ok()) << "path " << blank;
    EXPECT_EQ(r.error().Text(), "registry: sqlite path is empty");
  }
}

TEST_F(SQLitePersisterTest, MissingParentDirectoriesAreCreatedPrivate) {
  // The doubled slash must not produce an extra or empty directory level.
  std::string p = dir + "/a/b//c/registry.db";
  auto persister = open(p);
  ASSERT_TRUE(persister);
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 0777 keeps only the permission bits; each created level must be owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/a/b/c/registry.db"));
}

TEST_F(SQLitePersisterTest, DirectoryThatIsAFileFailsCreation) {
  // A regular file where a parent directory should be makes directory creation fail, with the
  // "create data directory" prefix.
  std::ofstream(dir + "/plain") << "x";
  auto r = OpenSQLitePersister(dir + "/plain/registry.db");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("registry: create data directory: ", 0), 0u) << r.error().Text();
}

// Each name is taken as a plain file name and not as a URI, so '?', '#', '%41' and a leading
// "file:" must appear literally in the created file name. A bare name lands in the working
// directory, which is why the test moves into the temporary directory and back.
TEST_F(SQLitePersisterTest, BareAndOddFileNamesOpenExactlyThatFile) {
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // Names that a URI reading would change: a query, a fragment, an escape,
  // and a name that itself starts with "file:".
  const std::vector<std::string> names = {"registry.db", "odd?mode=ro#x%41.db", "file:x.db"};
  for (const auto& name : names) {
    auto r = OpenSQLitePersister(name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Text();
    PersistedState st;
    st.Revision = 4;
    EXPECT_FALSE((*r)->Save(Context::Background(), st)) << name;
    EXPECT_FALSE((*r)->Close());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + name)) << name;
  }
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Only subdirectories are collected; finding none shows that no name was split into a
    // directory path.
    if (e.is_directory()) entries.push_back(e.path().filename());
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(entries.empty()) << "a bare name creates no directory";
  // The raw open takes the odd name literally too; reading revision 4 back proves the save went
  // into that exact file.
  EXPECT_EQ(rawQuery(dir + "/odd?mode=ro#x%41.db",
                     "SELECT value FROM registry_meta WHERE key='revision'"),
            (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_F(SQLitePersisterTest, ForeignFileFailsOpenAndStaysByteIdentical) {
  // Three non-database contents: plain text, 8192 copies of one byte, and a 16-byte header
  // followed by filler. Each open must fail with the "reach sqlite" prefix, leave the file
  // byte-identical and create no -wal file.
  const std::vector<std::string> contents = {
      "hello, this is not a database\n",
      std::string(8192, '\x5a'),
      std::string("SQLite format 2\0", 16) + std::string(4080, '\x01'),
  };
  for (const auto& content : contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto r = OpenSQLitePersister(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("registry: reach sqlite: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(readFile(path), content);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

TEST_F(SQLitePersisterTest, SaveThenLoadGivesTheSameState) {
  auto p = open(path);
  ASSERT_TRUE(p);
  PersistedState in = sampleState();
  ASSERT_FALSE(p->Save(Context::Background(), in));

  auto out = p->Load(Context::Background());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // SchemaVersion is 1 only through PersistedState's default; the sample never sets it.
  EXPECT_EQ(out->SchemaVersion, 1);
  EXPECT_EQ(out->Revision, 7u);
  EXPECT_EQ(out->Approved, in.Approved);
  ASSERT_EQ(out->Records.size(), 2u);
  expectSameRecord(out->Records[0], in.Records[1]);  // ascending node id
  expectSameRecord(out->Records[1], in.Records[0]);
  // Offsets written in the payload come back as they were.
  EXPECT_EQ(out->Records[1].RegisteredAt.OffsetSeconds(), 2 * 3600);
  EXPECT_EQ(out->Records[1].LastHeartbeat.OffsetSeconds(), -5 * 3600);

  // The raw rows: null for absent card/skills/probe, [] for the empty list,
  // updated_at in UTC, and the three meta rows.
  auto rows = rawQuery(path, "SELECT id, payload, updated_at FROM registry_nodes ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "zarn:a");
  // Payload keys are the field names; absent card, skills, endpoints and probe encode as null,
  // while the present empty Labels list encodes as [].
  EXPECT_NE(rows[0][1].find(R"("Card":null,"Skills":null,"Labels":[])"), std::string::npos)
      << rows[0][1];
  EXPECT_NE(rows[0][1].find(R"("Endpoints":null)"), std::string::npos) << rows[0][1];
  EXPECT_NE(rows[0][1].find(R"("Probe":null)"), std::string::npos) << rows[0][1];
  // The sparse record's default UpdatedAt is written as the zero time in UTC.
  EXPECT_EQ(rows[0][2], "0001-01-01T00:00:00Z");
  EXPECT_EQ(rows[1][1].rfind(R"({"NodeID":"zarn:b","PublicKey":"key-zarn:b",)", 0), 0u)
      << rows[1][1];
  EXPECT_NE(rows[1][1].find(R"("description":"does \u003cthings\u003e")"), std::string::npos)
      << rows[1][1];
  // UpdatedAt is 1780000100 s plus 250000000 ns at +2 h; the column holds it converted to UTC,
  // with the fraction trimmed to ".25".
  EXPECT_EQ(rows[1][2], "2026-05-28T20:28:20.25Z");
  // Meta values are stored as text: approved as a JSON array, revision and schema_version as
  // decimal numbers.
  EXPECT_EQ(rawQuery(path, "SELECT key, value FROM registry_meta ORDER BY key"),
            (std::vector<std::vector<std::string>>{
                {"approved", R"(["a","b\u003c"])"}, {"revision", "7"}, {"schema_version", "1"}}));

  // A second save replaces the whole snapshot; no records still writes meta.
  PersistedState empty;
  // A negative schema version is written and read back unchanged, so Save does not validate it.
  empty.SchemaVersion = -3;
  ASSERT_FALSE(p->Save(Context::Background(), empty));
  EXPECT_TRUE(rawQuery(path, "SELECT id FROM registry_nodes").empty());
  EXPECT_EQ(rawQuery(path, "SELECT key, value FROM registry_meta ORDER BY key"),
            (std::vector<std::vector<std::string>>{
                {"approved", "null"}, {"revision", "0"}, {"schema_version", "-3"}}));
  auto again = p->Load(Context::Background());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->Records.empty());
  EXPECT_FALSE(again->Approved.has_value());
  EXPECT_EQ(again->SchemaVersion, -3);
}

TEST_F(SQLitePersisterTest, ReopeningKeepsTheStoredRows) {
  {
    auto p = open(path);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->Save(Context::Background(), sampleState()));
    ASSERT_FALSE(p->Close());
  }
  // A meta key the persister does not own is added between sessions; it must survive the next
  // Save, so Save does not clear the whole meta table.
  rawExec(path, "INSERT INTO registry_meta (key, value) VALUES ('other', 'kept')");
  auto p = open(path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Save(Context::Background(), sampleState()));
  // The read uses a second connection while p is still open and sees the committed save.
  auto st = loadFresh();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->Records.size(), 2u);
  EXPECT_EQ(rawQuery(path, "SELECT value FROM registry_meta WHERE key='other'"),
            (std::vector<std::vector<std::string>>{{"kept"}}));
}

TEST_F(SQLitePersisterTest, MetaOnlyAndNodesOnly) {
  // Rows in either table count as persisted state. Meta keys that are missing take the defaults:
  // schema 1, revision 0, approved absent.
  seed("INSERT INTO registry_meta (key, value) VALUES ('revision', '9'), ('approved', '[\"x\"]')");
  auto metaOnly = loadFresh();
  ASSERT_TRUE(metaOnly.ok()) << metaOnly.error().Text();
  EXPECT_TRUE(metaOnly->Records.empty());
  EXPECT_EQ(metaOnly->Revision, 9u);
  EXPECT_EQ(metaOnly->SchemaVersion, 1);
  EXPECT_EQ(metaOnly->Approved, (std::vector<std::string>{"x"}));

  rawExec(path,
          "DELETE FROM registry_meta; INSERT INTO registry_nodes (id, payload, updated_at) VALUES "
          "('zarn:n', '{\"Generation\":2}', 'x')");
  auto nodesOnly = loadFresh();
  ASSERT_TRUE(nodesOnly.ok()) << nodesOnly.error().Text();
  ASSERT_EQ(nodesOnly->Records.size(), 1u);
  EXPECT_EQ(nodesOnly->Records[0].NodeID, "zarn:n");  // taken from the row id
  EXPECT_EQ(nodesOnly->Records[0].Generation, 2u);
  EXPECT_EQ(nodesOnly->SchemaVersion, 1);
  EXPECT_EQ(nodesOnly->Revision, 0u);
  EXPECT_FALSE(nodesOnly->Approved.has_value());

  // Only a row with some other meta key still counts as state.
  rawExec(path, "DELETE FROM registry_nodes; INSERT INTO registry_meta VALUES ('other', 'x')");
  auto other = loadFresh();
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->Records.empty());
}

TEST_F(SQLitePersisterTest, PayloadReadingRules) {
  // The seeded payloads show the decoding rules: keys match fields without regard to case, unknown
  // keys are ignored, a repeated key takes its last value, an empty NodeID takes the row id, and a
  // non-empty one is kept even when it differs from the row id.
  seed(R"(INSERT INTO registry_nodes (id, payload, updated_at) VALUES
    ('zarn:1', '{"nodeid":"zarn:1","publickey":"pk","GENERATION":4,"unknownKey":[1],"labels":["a"],"status":"UP"}', 'x'),
    ('zarn:2', '{"NodeID":"","PublicKey":"first","PublicKey":"second"}', 'x'),
    ('zarn:3', '{"NodeID":"zarn:other","Card":{"type":"t","content":{ "a" : [1, 2] }}}', 'x'))");
  auto st = loadFresh();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(st->Records.size(), 3u);
  EXPECT_EQ(st->Records[0].NodeID, "zarn:1");
  EXPECT_EQ(st->Records[0].PublicKey, "pk");
  EXPECT_EQ(st->Records[0].Generation, 4u);
  EXPECT_EQ(st->Records[0].Labels, (std::vector<std::string>{"a"}));
  // The status string is kept exactly as stored, with no case change or check.
  EXPECT_EQ(st->Records[0].Status_, "UP");
  EXPECT_EQ(st->Records[1].NodeID, "zarn:2");      // empty NodeID takes the row id
  EXPECT_EQ(st->Records[1].PublicKey, "second");   // the later duplicate wins
  EXPECT_EQ(st->Records[2].NodeID, "zarn:other");  // a payload NodeID wins
  ASSERT_TRUE(st->Records[2].Card_.has_value());
  // Card content keeps its raw JSON text, inner whitespace included.
  EXPECT_EQ(st->Records[2].Card_->Content, R"({ "a" : [1, 2] })");
}

TEST_F(SQLitePersisterTest, UndecodablePayloadsFailTheLoad) {
  // Every payload here must fail with the row id in the error: trailing text, a second value, a
  // negative or quoted number for Generation, an object for a list, an unparsable time, truncated
  // JSON and empty text.
  const std::vector<std::string> payloads = {
      R"({"NodeID":"zarn:x"} trailing)",
      R"({"NodeID":"zarn:x"}{})",
      R"({"Generation":-1})",
      R"({"Generation":"1"})",
      R"({"Labels":{}})",
      R"({"RegisteredAt":"yesterday"})",
      R"({"NodeID":)",
      "",
  };
  // "SELECT 1" changes nothing, so only the empty tables exist.
  seed("SELECT 1");
  for (const auto& payload : payloads) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "DELETE FROM registry_nodes", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO registry_nodes VALUES ('zarn:row', ?, 'x')", -1, &s,
                       nullptr);
    // Binding the payload as a parameter means its quotes need no SQL escaping, and the empty
    // payload is stored as empty text rather than NULL.
    sqlite3_bind_text(s, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(db);

    auto st = loadFresh();
    ASSERT_FALSE(st.ok()) << payload;
    EXPECT_EQ(st.error().Text().rfind("registry: decode node zarn:row: ", 0), 0u)
        << payload << " -> " << st.error().Text();
  }
}

// schema_version is read as a signed 64-bit decimal that may start with '+'; revision as an
// unsigned 64-bit decimal with no sign. Spaces, fractions and a trailing newline are rejected.
// 9223372036854775808 and 18446744073709551616 are each one past their type's maximum. approved
// must be null or a JSON array of strings.
TEST_F(SQLitePersisterTest, MetaValueRules) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // exact text, or the prefix when it ends in ": "
  };
  const Case cases[] = {
      {"schema_version", "abc", "registry: bad schema version \"abc\""},
      {"schema_version", " 1", "registry: bad schema version \" 1\""},
      {"schema_version", "1.0", "registry: bad schema version \"1.0\""},
      {"schema_version", "+-1", "registry: bad schema version \"+-1\""},
      {"schema_version", "9223372036854775808",
       "registry: bad schema version \"9223372036854775808\""},
      {"schema_version", "", "registry: bad schema version \"\""},
      {"revision", "-1", "registry: bad revision \"-1\""},
      {"revision", "+1", "registry: bad revision \"+1\""},
      {"revision", "18446744073709551616", "registry: bad revision \"18446744073709551616\""},
      {"revision", "1\n", "registry: bad revision \"1\\n\""},
      {"approved", "{}", "registry: bad approval list: "},
      {"approved", "[\"a\",1]", "registry: bad approval list: "},
      {"approved", "\"a\"", "registry: bad approval list: "},
      {"approved", "[\"a\"] x", "registry: bad approval list: "},
      {"approved", "", "registry: bad approval list: "},
  };
  seed("SELECT 1");
  for (const auto& c : cases) {
    // Values are pasted into the SQL as literals; none of the cases contains a quote.
    rawExec(path, std::string("DELETE FROM registry_meta; INSERT INTO registry_meta VALUES ('") +
                      c.key + "', '" + c.value + "')");
    auto st = loadFresh();
    ASSERT_FALSE(st.ok()) << c.key << "=" << c.value;
    std::string want = c.error;
    // An expected text ending in ": " is a prefix, and the message must go on past it with the
    // wrapped decoder error.
    if (want.size() >= 2 && want.substr(want.size() - 2) == ": ") {
      EXPECT_EQ(st.error().Text().rfind(want, 0), 0u) << st.error().Text();
      EXPECT_GT(st.error().Text().size(), want.size());
    } else {
      EXPECT_EQ(st.error().Text(), want);
    }
  }

  struct Good {
    const char* key;
    const char* value;
  };
  const Good good[] = {{"schema_version", "+1"},
                       {"schema_version", "-9223372036854775808"},
                       {"revision", "18446744073709551615"},
                       {"approved", "null"},
                       {"approved", "[]"},
                       {"approved", " [\"a\", \"\"] "}};
  for (const auto& g : good) {
    rawExec(path, std::string("DELETE FROM registry_meta; INSERT INTO registry_meta VALUES ('") +
                      g.key + "', '" + g.value + "')");
    auto st = loadFresh();
    ASSERT_TRUE(st.ok()) << g.key << "=" << g.value << ": " << st.error().Text();
  }
  rawExec(path,
          "DELETE FROM registry_meta; INSERT INTO registry_meta VALUES "
          "('schema_version', '+1'), ('revision', '18446744073709551615'), "
          "('approved', '[]')");
  auto st = loadFresh();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->SchemaVersion, 1);
  EXPECT_EQ(st->Revision, 18446744073709551615u);
  // "[]" loads as a present empty list, unlike "null", which loads as absent (checked just below).
  EXPECT_EQ(st->Approved, std::vector<std::string>{});
  rawExec(path, "UPDATE registry_meta SET value = 'null' WHERE key = 'approved'");
  st = loadFresh();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->Approved.has_value());
}

// A NULL id fails while the row is being read, before any payload decoding, with the "scan node"
// prefix.
TEST_F(SQLitePersisterTest, NullColumnFailsTheScan) {
  seed("INSERT INTO registry_nodes VALUES (NULL, '{}', 'x')");
  auto st = loadFresh();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("registry: scan node: ", 0), 0u) << st.error().Text();
}

TEST_F(SQLitePersisterTest, FailedSaveKeepsTheCommittedSnapshot) {
  auto p = open(path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Save(Context::Background(), sampleState()));
  // The committed rows are captured as raw text so the rollback can be compared byte for byte.
  const auto before = rawQuery(path, "SELECT id, payload FROM registry_nodes ORDER BY id");

  // A repeated node id violates the primary key half way through.
  PersistedState dup;
  dup.Revision = 99;
  // The second insert of "zarn:c" breaks the primary key after the first has been written, so the
  // rollback must undo a partial write.
  dup.Records = {sparseRecord("zarn:c"), sparseRecord("zarn:c")};
  auto err = p->Save(Context::Background(), dup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("registry: write node zarn:c: ", 0), 0u) << err->Text();

  // A time that has no RFC 3339 form cannot be encoded.
  PersistedState far;
  far.Records = {sparseRecord("zarn:far")};
  far.Records[0].RegisteredAt = Time::FromUnix(253402300800, 0);  // year 10000
  err = p->Save(Context::Background(), far);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("registry: encode node zarn:far: ", 0), 0u) << err->Text();

  // Neither failed save left a trace: the rows and revision 7 are those of the first save.
  EXPECT_EQ(rawQuery(path, "SELECT id, payload FROM registry_nodes ORDER BY id"), before);
  auto st = p->Load(Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Revision, 7u);
  // The connection is usable again: no transaction was left open.
  EXPECT_FALSE(p->Save(Context::Background(), sampleState()));
}

TEST_F(SQLitePersisterTest, EndedContextFailsAtBeginAndChangesNothing) {
  auto p = open(path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Save(Context::Background(), sampleState()));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is canceled before Save, so it fails while beginning the transaction and its error
  // reports the cancellation.
  cancel();
  PersistedState other;
  other.Revision = 100;
  auto err = p->Save(ctx, other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "registry: begin snapshot: context canceled");
  EXPECT_TRUE(err->Canceled());

  auto [expired, release] =
      Context::WithDeadline(Context::Background(), Context::SteadyTime::clock::now());
  err = p->Save(expired, other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "registry: begin snapshot: context deadline exceeded");
  EXPECT_TRUE(err->DeadlineExceeded());
  // Load with the expired context fails at its first query, with the "read nodes" prefix.
  auto loadErr = p->Load(expired);
  ASSERT_FALSE(loadErr.ok());
  EXPECT_TRUE(loadErr.error().DeadlineExceeded());
  EXPECT_EQ(loadErr.error().Text().rfind("registry: read nodes: ", 0), 0u);
  release();

  auto st = p->Load(Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Revision, 7u);
  EXPECT_EQ(st->Records.size(), 2u);
}

TEST_F(SQLitePersisterTest, DeadlineInterruptsSaveAndLoad) {
  auto p = open(path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Save(Context::Background(), sampleState()));

  PersistedState big;
  big.Revision = 1000;
  // 5000 full records are expected to take longer than the 2 ms deadline. The deadline must abort
  // the whole transaction, so the load below still sees revision 7 and two records.
  for (int i = 0; i < 5000; ++i) big.Records.push_back(fullRecord("zarn:n" + std::to_string(i)));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2 * common::kMillisecond);
  auto err = p->Save(ctx, big);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->DeadlineExceeded()) << err->Text();

  auto st = p->Load(Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Revision, 7u);
  EXPECT_EQ(st->Records.size(), 2u);

  // A long read is interrupted inside its query once the deadline passes.
  ASSERT_FALSE(p->Save(Context::Background(), big));
  auto [readCtx, readCancel] =
      Context::WithTimeout(Context::Background(), 2 * common::kMillisecond);
  auto read = p->Load(readCtx);
  readCancel();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().DeadlineExceeded()) << read.error().Text();
}

// After Close, Save and Load each fail with "database is closed" under their own step prefix, and
// a second Close returns no error.
TEST_F(SQLitePersisterTest, EveryCallFailsAfterClose) {
  auto p = open(path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Close());
  auto err = p->Save(Context::Background(), sampleState());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "registry: begin snapshot: sql: database is closed");
  auto st = p->Load(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "registry: read nodes: sql: database is closed");
  EXPECT_FALSE(p->Close());
}

// A cut-off file (a crash of the disk, a bad copy) must stop the start, not
// be taken for an empty registry that the next save overwrites.
TEST_F(SQLitePersisterTest, DamagedDatabaseFailsAndIsLeftAsItWas) {
  {
    auto p = open(path);
    ASSERT_TRUE(p);
    PersistedState st;
    // 300 full records make a file much larger than the 12288 bytes it is cut to below.
    for (int i = 0; i < 300; ++i) st.Records.push_back(fullRecord("zarn:n" + std::to_string(i)));
    ASSERT_FALSE(p->Save(Context::Background(), st));
    ASSERT_FALSE(p->Close());
  }
  std::filesystem::resize_file(path, 3 * 4096);
  const std::string damaged = readFile(path);

  // Either the open or the load may reject the cut file, but never as NoPersistedState, and the
  // file's bytes must stay as they were.
  auto r = OpenSQLitePersister(path);
  if (r.ok()) {
    auto st = (*r)->Load(Context::Background());
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().Is(NoPersistedState())) << st.error().Text();
    EXPECT_EQ(st.error().Text().rfind("registry: ", 0), 0u);
    ASSERT_FALSE((*r)->Close());
  }
  EXPECT_EQ(readFile(path), damaged);
}

}  // namespace
}  // namespace zarn::registry
