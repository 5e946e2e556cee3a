// A session signal that the program's parent ignored (nohup, a shell's `trap ''`) stays
// ignored once the signals are watched. The handlers are installed once per process, so
// the test runs itself again in a child that starts with the signals ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "forms/TSignals.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr char kChildVariable[] = "TOLVANE_TEST_SIGNALS_IGNORED_BY_PARENT";
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool ignored(int sig) {
  struct sigaction action {};
  return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// In the child: the signals are ignored from the start, and stay so with the watch on.
void checkTheIgnoresStay() {
  for (int sig : kSignals) {
    ASSERT_TRUE(ignored(sig)) << "the child did not start with " << strsignal(sig) << " ignored";
  }
  int calls = 0;
  tolvane::TSignals::Watch([&calls] { ++calls; });
  for (int sig : kSignals) {
    EXPECT_TRUE(ignored(sig)) << strsignal(sig)
                              << " was ignored when the program started, and is no longer";
  }
  for (int sig : kSignals) raise(sig);
  testsupport::waitUntil([] { return false; }, 300ms,
                         [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
  EXPECT_EQ(calls, 0) << "an ignored signal closed the window";
  EXPECT_EQ(tolvane::TSignals::Caught(), 0u) << "an ignored signal was caught";
  tolvane::TSignals::Unwatch();
}

TEST(TSignalsInherited, ASignalIgnoredWhenTheProgramStartedStaysIgnored) {
  if (std::getenv(kChildVariable) != nullptr) {
    checkTheIgnoresStay();
    return;
  }
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0) << std::strerror(errno);
  const std::string filter =
      "--gtest_filter=TSignalsInherited.ASignalIgnoredWhenTheProgramStartedStaysIgnored";
  std::vector<std::string> args = {"sh", "-c", "trap '' TERM INT HUP; exec \"$0\" \"$1\"", self,
                                   filter};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string mark = std::string(kChildVariable) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(mark.data());
  envp.push_back(nullptr);

  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  const bool ended = testsupport::waitUntil(
      [&] { return waitpid(child, &status, WNOHANG) == child; }, testsupport::kHangBound);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child, started with SIGTERM, SIGINT and SIGHUP ignored, failed (its output is "
         "above; status "
      << status << ")";
}

}  // namespace
