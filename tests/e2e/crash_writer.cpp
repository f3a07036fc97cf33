// crash_writer <db path>: opens the registry's SQLite persister on the file
// and saves CrashState(1), CrashState(2), ... until it is killed, writing
// nothing else to the file. Exit status 2 for bad usage, 3 when opening
// fails, 4 when a save fails.
//
// crash_writer --serve: the same writer started on request, so that a test
// can kill hundreds of writers without paying the process start-up (which
// a sanitizer build makes slow) each time. For every line "<db path>" read
// from standard input it forks a writer on that path, which prints
// "forked <pid>" as it starts and "opened" once the database is open; when
// the writer has ended, the server prints "ended <status>" (128 plus the
// signal number when a signal ended it). It stops at end of input.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/a2a/registry/sqlite_persister.h"
#include "internal/common/context.h"
#include "tests/e2e/crash_records.h"

namespace {

using namespace zarn;

// Writes a line to standard output at once (no stdio buffer, which the
// forked writers share with the server).
void announce(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(1, text.data(), text.size());
}

int runWriter(const char* path, bool announced) {
  if (announced) announce("forked " + std::to_string(::getpid()));
  auto opened = registry::OpenSQLitePersister(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 3;
  }
  if (announced) announce("opened");
  std::shared_ptr<registry::SQLitePersister> p = *opened;
  const common::Context ctx = common::Context::Background();
  for (uint64_t k = 1;; ++k) {
    if (auto err = p->Save(ctx, e2e::CrashState(k))) {
      std::fprintf(stderr, "save %llu: %s\n", static_cast<unsigned long long>(k),
                   err->Text().c_str());
      return 4;
    }
  }
}

int serve() {
  char line[8192];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) ::_exit(runWriter(line, true));
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::printf("ended %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
  if (argc != 2) {
    std::fputs("usage: crash_writer <db path> | --serve\n", stderr);
    return 2;
  }
  return runWriter(argv[1], false);
}
