// The registry's database file through the real binary: what a restart
// restores, what start-up refuses, and how the file's directory is made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/json.h"
#include "internal/common/time.h"
#include "tests/e2e/db_file.h"
#include "tests/e2e/e2e.h"
#include "tests/testutil/signing.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::HttpDo;
using testutil::TestNode;

// Flags that keep the registry quiet between requests: no limits, and a
// monitor whose first pass lies an hour away, so the revision and the
// statuses change only by the test's own requests.
std::vector<std::string> QuietFlags(const std::string& dbPath) {
  // Every Start in a test gets the same dbPath, which is what lets a later registry read what an
  // earlier one wrote.
  return {"-db=" + dbPath, "-probe=false", "-probe-interval=2h", "-ip-rps=0", "-peer-rpm=0"};
}

// Status 0 with an empty body stands for a request that got no response at all, so status
// assertions fail instead of dereferencing nothing.
struct Answer {
  int status = 0;
  std::string body;
};

// Flattens HttpDo's optional response: a failed connect, send or read becomes status 0.
Answer Call(uint16_t port, const std::string& method, const std::string& target,
            const std::string& body = "", const std::vector<std::string>& headers = {}) {
  auto resp = HttpDo(port, method, target, body, headers);
  if (!resp) return {};
  return {resp->status, resp->body};
}

// extra is handed to RegistrationBody unchanged; the first test passes a string that begins with a
// comma, i.e. further JSON members.
Answer Register(uint16_t port, const TestNode& node, const std::string& extra = "") {
  return Call(port, "POST", "/v1/registrations",
              RegistrationBody(node, {"https://a.example.net", "https://b.example.net/x"}, extra));
}

// The generation is taken as raw JSON text, so tests compare it with strings such as "4".
std::string Generation(uint16_t port) {
  return Member(Call(port, "GET", "/readyz").body, "generation");
}

// Stops the registry with SIGTERM and returns its exit status (-1 when it
// did not end).
int Terminate(Registry& r) {
  r.child->Signal(SIGTERM);
  // Child::Wait reports death by a signal as 128+signal, so only a clean exit after SIGTERM yields
  // the 0 the tests expect.
  return r.child->Wait(20s).value_or(-1);
}

TEST(Persistence, RestartRestoresNodesRevisionAndApprovals) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir / "registry.db";
  const std::string token = "persist-admin-token";
  const std::vector<std::string> admin = {"Authorization: Bearer " + token};
  TestNode preApproved, approved, revoked;
  // Skills, labels and a nested card give the restart non-trivial content that must come back
  // unchanged.
  const std::string extra =
      ",\"skills\":[{\"id\":\"s1\",\"name\":\"Search\",\"tags\":[\"t\"]}],\"labels\":[\"eu\","
      "\"gpu\"],"
      "\"card\":{\"type\":\"a2a\",\"content\":{\"k\":[1,2],\"s\":\"<x>\"}}";

  std::string beforeView;
  std::string beforeGeneration;
  {
    Registry r;
    std::vector<std::string> args = QuietFlags(db);
    args.insert(args.end(),
                {"-admin-token", token, "-require-approval", "-allow-node", preApproved.NodeID()});
    ASSERT_TRUE(r.Start(args));
    // The log line and its path= field confirm persistence is on and uses exactly this file.
    EXPECT_TRUE(r.child->WaitForStderr("registry persistence enabled", 10s));
    EXPECT_NE(r.child->Stderr().find("path=" + db), std::string::npos) << r.child->Stderr();

    // A node registered twice (generation 2), one approved by the
    // administrator and then draining, one approved and revoked again.
    ASSERT_EQ(Register(r.port, preApproved, extra).status, 201);
    Answer second = Register(r.port, preApproved, extra);
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(Member(second.body, "generation"), "2");
    // Approval is granted before the node ever registers.
    ASSERT_EQ(Call(r.port, "POST", "/v1/admin/approvals/" + approved.NodeID(), "", admin).status,
              200);
    ASSERT_EQ(Register(r.port, approved).status, 201);
    ASSERT_EQ(Call(r.port, "POST", "/v1/registrations/" + approved.NodeID() + "/drain").status,
              200);
    ASSERT_EQ(Call(r.port, "POST", "/v1/admin/approvals/" + revoked.NodeID(), "", admin).status,
              200);
    ASSERT_EQ(Call(r.port, "DELETE", "/v1/admin/approvals/" + revoked.NodeID(), "", admin).status,
              200);
    // With its approval withdrawn, the node's registration is refused and adds nothing to the
    // generation.
    ASSERT_EQ(Register(r.port, revoked).status, 403);

    Answer view = Call(r.port, "GET", "/v1/agents/" + preApproved.NodeID());
    ASSERT_EQ(view.status, 200);
    beforeView = view.body;
    // Tally: preApproved twice (2) plus approved once (3) plus the drain (4); the 403 registration
    // does not count.
    beforeGeneration = Generation(r.port);
    ASSERT_EQ(beforeGeneration, "4");  // three registrations and a drain
    EXPECT_EQ(Terminate(r), 0) << r.child->Stderr();
  }

  // The restart names no approved node: approvals come from the file alone.
  Registry r;
  std::vector<std::string> args = QuietFlags(db);
  args.insert(args.end(), {"-admin-token", token, "-require-approval"});
  ASSERT_TRUE(r.Start(args));
  // The global generation, 4, is restored from the file.
  EXPECT_EQ(Generation(r.port), beforeGeneration);

  Answer view = Call(r.port, "GET", "/v1/agents/" + preApproved.NodeID());
  ASSERT_EQ(view.status, 200) << view.body;
  // Members are compared as raw JSON text, so any change in restored content shows up here.
  for (const char* key : {"name", "protocols", "skills", "card", "generation"}) {
    EXPECT_EQ(Member(view.body, key), Member(beforeView, key)) << key;
  }
  EXPECT_EQ(Member(view.body, "status"), "\"REGISTERED\"");
  EXPECT_EQ(Member(view.body, "liveness"), "\"probe\"");
  EXPECT_EQ(Member(view.body, "generation"), "2");
  Answer drained = Call(r.port, "GET", "/v1/agents/" + approved.NodeID());
  ASSERT_EQ(drained.status, 200);
  // The draining state does not survive the restart, while the node's own generation of 1 does.
  EXPECT_EQ(Member(drained.body, "status"), "\"REGISTERED\"");  // was DRAINING
  EXPECT_EQ(Member(drained.body, "generation"), "1");
  // Both filters only match if the labels and skills were restored in a searchable form.
  Answer labelled = Call(r.port, "GET", "/v1/agents?label=gpu&skill=s1");
  EXPECT_NE(labelled.body.find(preApproved.NodeID()), std::string::npos) << labelled.body;

  Answer again = Register(r.port, preApproved);
  EXPECT_EQ(again.status, 201) << again.body;
  // The per-node counter continues from the restored 2 instead of starting over.
  EXPECT_EQ(Member(again.body, "generation"), "3");
  EXPECT_EQ(Register(r.port, approved).status, 201);
  Answer refused = Register(r.port, revoked);
  EXPECT_EQ(refused.status, 403);
  // The revocation holds even though this run was started without naming any node.
  EXPECT_NE(refused.body.find("is not approved"), std::string::npos) << refused.body;
  EXPECT_EQ(Terminate(r), 0) << r.child->Stderr();
}

TEST(Persistence, ChangeIsSavedWithoutShutdown) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir / "registry.db";
  TestNode node;
  {
    Registry r;
    ASSERT_TRUE(r.Start(QuietFlags(db)));
    ASSERT_EQ(Register(r.port, node).status, 201);
    // The background writer commits the change shortly after; then the
    // process dies without its last save.
    DbFile file(db);
    ASSERT_TRUE(file.ok()) << file.error();
    bool saved = false;
    // Polls the file every 20 ms for up to 10 s until the node table holds exactly this node's id;
    // a failed query counts as not yet saved.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !saved && std::chrono::steady_clock::now() < deadline;) {
      auto rows = file.Query("SELECT id FROM registry_nodes");
      saved = rows && *rows == std::vector<std::string>{node.NodeID()};
      if (!saved) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(saved);
    // SIGKILL gives the registry no chance to run shutdown code, so anything the restart sees came
    // from the background writer.
    r.child->Signal(SIGKILL);
    ASSERT_TRUE(r.child->Wait(10s));
  }
  Registry r;
  ASSERT_TRUE(r.Start(QuietFlags(db)));
  EXPECT_EQ(Call(r.port, "GET", "/v1/agents/" + node.NodeID()).status, 200);
  // Only the single registration, so generation 1.
  EXPECT_EQ(Generation(r.port), "1");
}

TEST(Persistence, StartupRefusesUnusableDatabase) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto startFails = [](const std::string& db, const std::string& message) {
    const uint16_t port = testutil::FreePort();
    // A bare Child is used because the process is expected to exit on its own with status 1.
    testutil::Child c(ZARN_BINARY, {"-listen", "127.0.0.1:" + std::to_string(port), "-db=" + db});
    EXPECT_EQ(c.Wait(20s), 1) << c.Stderr();
    EXPECT_NE(c.Stderr().find(message), std::string::npos) << c.Stderr();
    return c.Stderr();
  };

  // A stored schema version the registry does not know: start-up refuses it
  // and leaves the file as it was.
  const std::string db = dir / "registry.db";
  TestNode node;
  {
    Registry r;
    ASSERT_TRUE(r.Start(QuietFlags(db)));
    ASSERT_EQ(Register(r.port, node).status, 201);
    ASSERT_EQ(Terminate(r), 0);
  }
  {
    DbFile file(db);
    ASSERT_EQ(file.Exec("UPDATE registry_meta SET value = '2' WHERE key = 'schema_version'"), 1)
        << file.error();
  }
  // The general start-up message must appear, and the specific reason is checked next.
  std::string log = startFails(db, "open registry store");
  EXPECT_NE(log.find("registry: persisted state has an unsupported schema version"),
            std::string::npos);
  {
    // After the refusal the version is still "2" and the node row is still there, so start-up
    // wrote nothing.
    DbFile file(db);
    EXPECT_EQ(file.Query("SELECT value FROM registry_meta WHERE key = 'schema_version'"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(file.Query("SELECT id FROM registry_nodes"), std::vector<std::string>{node.NodeID()});
  }

  // A file that is not an SQLite database: refused, and not one byte of it
  // changes.
  const std::string foreign = dir / "notes.db";
  std::string content;
  // Two hundred lines of plain text; ReadFile at the end compares them byte for byte.
  for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i) + " of someone's notes\n";
  std::ofstream(foreign, std::ios::binary) << content;
  // A non-database file fails with a different message from the schema case, and the log must name
  // the file.
  log = startFails(foreign, "open registry database");
  EXPECT_NE(log.find("path=" + foreign), std::string::npos) << log;
  EXPECT_EQ(ReadFile(foreign), content);
}

TEST(Persistence, MissingDirectoriesAreCreatedPrivate) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir / "a/b/c/registry.db";
  Registry r;
  ASSERT_TRUE(r.Start(QuietFlags(db)));
  // Each intermediate directory must exist and have mode exactly 0700; the 07777 mask also rules
  // out setuid, setgid and sticky bits.
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  struct stat st;
  // The database file exists right after start-up, before any registration.
  EXPECT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(Terminate(r), 0) << r.child->Stderr();
}

}  // namespace
}  // namespace zarn::e2e
