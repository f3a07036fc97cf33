// Killing a process in the middle of saving never leaves a damaged or mixed
// database: a writer that saves numbered snapshots in a loop is killed with
// SIGKILL at random moments, and each time the file must be intact and hold
// exactly one snapshot that a save committed whole (or nothing yet). The
// writers are forked by one crash_writer in serving mode, so each kill costs
// milliseconds rather than a sanitized process start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/a2a/registry/sqlite_persister.h"
#include "internal/common/context.h"
#include "tests/e2e/crash_records.h"
#include "tests/e2e/db_file.h"

extern char** environ;

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The crash writer in its serving mode, started once: Start forks a new
// writer process on a file, Opened waits until it has opened the database,
// Ended waits for its end.
class WriterServer {
 public:
  explicit WriterServer(const std::string& errPath) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string bin = CRASH_WRITER_BINARY;
    std::string mode = "--serve";
    char* argv[] = {bin.data(), mode.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~WriterServer() {
    if (writer_ > 0) ::kill(writer_, SIGKILL);
    if (to_ >= 0) ::close(to_);  // end of input ends the server
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  WriterServer(const WriterServer&) = delete;
  WriterServer& operator=(const WriterServer&) = delete;

  bool ok() const { return pid_ > 0 && to_ >= 0 && from_ >= 0; }

  // A new writer saving to path; its pid once it runs, or -1.
  pid_t Start(const std::string& path) {
    ended_.reset();
    std::string line = path + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    auto first = readLine();
    if (!first || first->rfind("forked ", 0) != 0) return -1;
    writer_ = std::atoi(first->c_str() + 7);
    return writer_;
  }

  // Waits until the writer has opened the database; false when it ended
  // first.
  bool Opened() {
    auto line = readLine();
    if (line && *line == "opened") return true;
    if (line && line->rfind("ended ", 0) == 0) noteEnd(*line);
    return false;
  }

  // The exit status of the last writer (128 + signal when killed).
  std::optional<int> Ended() {
    while (!ended_) {
      auto line = readLine();
      if (!line) return std::nullopt;
      if (line->rfind("ended ", 0) == 0) noteEnd(*line);
    }
    return ended_;
  }

 private:
  void noteEnd(const std::string& line) {
    ended_ = std::atoi(line.c_str() + 6);
    writer_ = -1;
  }

  std::optional<std::string> readLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char tmp[256];
      ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  pid_t writer_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::optional<int> ended_;
};

TEST(Crash, KilledWriterLeavesOneWholeSnapshot) {
  constexpr int kIterations = 200;
  // Every fifth kill starts on a new file and counts its delay from the
  // writer's start, so kills while it creates and opens the file happen
  // too. The others count from the moment the file is open (a delay of 0
  // lands before the first commit), recover what the previous kill left
  // behind and go on writing the same file.
  constexpr int kFreshFileEvery = 5;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string errPath = dir / "writer.err";
  WriterServer server(errPath);
  ASSERT_TRUE(server.ok());
  std::mt19937 rng(0x5eed2a11);
  std::uniform_int_distribution<int> delayMs(0, 30);

  std::string path;
  bool committedBefore = false;  // some save on `path` was seen committed
  int empty = 0;
  int committed = 0;
  uint64_t largest = 0;
  for (int it = 0; it < kIterations; ++it) {
    SCOPED_TRACE("iteration " + std::to_string(it));
    const bool fresh = it % kFreshFileEvery == 0;
    if (fresh) {
      path = dir / ("crash-" + std::to_string(it) + ".db");
      committedBefore = false;
    }
    const pid_t pid = server.Start(path);
    ASSERT_GT(pid, 0) << ReadAll(errPath);
    if (!fresh) {
      ASSERT_TRUE(server.Opened()) << ReadAll(errPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Any other end means the writer failed on its own.
    ASSERT_EQ(server.Ended(), 128 + SIGKILL) << ReadAll(errPath);

    {
      DbFile db(path);
      ASSERT_TRUE(db.ok()) << db.error();
      auto check = db.Query("PRAGMA integrity_check");
      ASSERT_TRUE(check) << db.error();
      ASSERT_EQ(*check, std::vector<std::string>{"ok"});
    }

    auto opened = registry::OpenSQLitePersister(path);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    std::shared_ptr<registry::SQLitePersister> p = *opened;
    auto loaded = p->Load(common::Context::Background());
    EXPECT_FALSE(p->Close());
    if (!loaded.ok()) {
      ASSERT_TRUE(loaded.error().Is(registry::NoPersistedState())) << loaded.error().Text();
      // Once a snapshot was committed, the file never goes back to empty.
      ASSERT_FALSE(committedBefore);
      ++empty;
      continue;
    }
    const registry::PersistedState& st = *loaded;
    EXPECT_EQ(st.SchemaVersion, 1);
    ASSERT_GE(st.Revision, 1u);
    ASSERT_EQ(st.Records.size(), st.Revision);
    for (uint64_t i = 0; i < st.Revision; ++i) {
      ASSERT_TRUE(MatchesCrashRecord(st.Records[i], st.Revision, i))
          << "record " << i << " of revision " << st.Revision << ": " << st.Records[i].PublicKey;
    }
    ASSERT_EQ(st.Approved, std::vector<std::string>{"approved-" + std::to_string(st.Revision)});
    committedBefore = true;
    ++committed;
    largest = std::max(largest, st.Revision);
  }

  std::printf(
      "crash test: %d kills, %d found a committed snapshot (largest revision %llu), %d "
      "found none yet\n",
      kIterations, committed, static_cast<unsigned long long>(largest), empty);
  // Kills that all land before the first commit would prove nothing.
  EXPECT_GT(committed, 0);
}

}  // namespace
}  // namespace zarn::e2e
