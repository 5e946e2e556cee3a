#include "TraceOption.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "forms/TSignals.h"
#include "threads/TTrace.h"
#include "threads/TTraceJson.h"

namespace {

using namespace std::chrono_literals;

// How often the writer takes what has been recorded, and how soon a waiting write sees
// that it should give up.
constexpr auto kPeriod = 50ms;
constexpr int kPeriodMs = 50;

// Where the trace goes. Set by TraceOption, then read by the writer thread only while
// it runs.
struct Target {
  std::string name;  // FILE, as given
  std::string path;  // what the temporary file replaces: FILE, or the file a link names
  std::string temp;  // empty when FILE itself is written
  int fd = -1;
};
Target gTarget;

std::mutex gMutex;  // the writer's state below
std::condition_variable gChanged;
bool gStop = false;               // the writer takes the last events, closes the document and ends
bool gDone = false;               // the writer has ended
int gError = 0;                   // the writer's first write error
std::atomic<bool> gAbort{false};  // the writer gives up at once, mid-write
std::thread gWriter;

std::mutex gEndMutex;  // the first ending wins
bool gEnded = true;    // until TraceOption succeeds there is nothing to end

void report(const std::string& what, int error) {
  std::fprintf(stderr, "%s: --trace: %s: %s\n", kProgramName, what.c_str(), std::strerror(error));
}

void say(const std::string& what) {
  std::fprintf(stderr, "%s: --trace: %s\n", kProgramName, what.c_str());
}

// FILE is written in place when it cannot be replaced by a rename: it exists and is no
// regular file, or it names one of the process's own (/dev/stdout is a link into /proc).
bool writtenInPlace(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  return name.rfind("/dev/", 0) == 0 || name.rfind("/proc/", 0) == 0;
}

int openTarget(const std::string& name) {
  gTarget = Target{name, name, "", -1};
  if (writtenInPlace(name)) {
    // A FIFO blocks here until its reader comes, as any program's output would.
    gTarget.fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);
    if (gTarget.fd < 0) return errno;
    // Writes wait in poll instead, where a termination signal can end the wait.
    ::fcntl(gTarget.fd, F_SETFL, ::fcntl(gTarget.fd, F_GETFL) | O_NONBLOCK);
    return 0;
  }
  if (char* real = ::realpath(name.c_str(), nullptr)) {  // through a link, to its file
    gTarget.path = real;
    std::free(real);
  }
  if (::access(gTarget.path.c_str(), F_OK) == 0 && ::access(gTarget.path.c_str(), W_OK) != 0) {
    return errno;
  }
  gTarget.temp = gTarget.path + ".tmp-" + std::to_string(::getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    gTarget.fd = ::open(gTarget.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (gTarget.fd >= 0) return 0;
    if (errno != EEXIST) break;
    ::unlink(gTarget.temp.c_str());  // left by an earlier process of the same id
  }
  return errno;
}

// Returns 0 or the error. A full pipe or FIFO is waited for a period at a time.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return EIO;
    } else if (errno != EINTR && errno != EAGAIN) {
      return errno;
    } else if (gAbort.load()) {
      return ECANCELED;
    } else if (errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      ::poll(&out, 1, kPeriodMs);
    }
  }
  return 0;
}

void writeAsItComes() {
  // A reader that has gone makes write fail with EPIPE here, instead of SIGPIPE killing
  // the program: the signal is raised on the writing thread, which blocks it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  tolvane::TTraceJsonWriter json(tolvane::TTrace::Origin());
  std::string text;
  json.Open(text);
  std::vector<tolvane::TTraceEvent> events;
  int error = 0;
  for (bool last = false; !last && !gAbort.load();) {
    {
      std::unique_lock lock(gMutex);
      gChanged.wait_for(lock, kPeriod, [] { return gStop; });
      last = gStop;
    }
    events.clear();
    tolvane::TTrace::Take(events, last);
    json.Add(events, text);
    if (last) json.Close(text);
    // After an error the rest is still taken, and dropped.
    if (error == 0) error = writeAll(gTarget.fd, text);
    text.clear();
  }
  std::lock_guard lock(gMutex);
  gError = error;
  gDone = true;
  gChanged.notify_all();
}

std::size_t slotsFromEnvironment() {
  const char* value = std::getenv("TOLVANE_TRACE_SLOTS");
  if (value == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(value, &end, 10);
  return end != value && *end == '\0' ? static_cast<std::size_t>(n) : 0;
}

// Stops the writer after its last pass. Returns false if a termination signal came
// first, the end of the window's life being long past: then the writer gives up.
bool stopWriter() {
  const unsigned caught = tolvane::TSignals::Caught();
  bool interrupted = false;
  {
    std::unique_lock lock(gMutex);
    gStop = true;
    gChanged.notify_all();
    while (!gDone) {
      gChanged.wait_for(lock, kPeriod);
      if (!interrupted && tolvane::TSignals::Caught() != caught) {
        interrupted = true;
        gAbort.store(true);
      }
    }
  }
  gWriter.join();
  return !interrupted;
}

// The one ending: 0 when FILE holds the trace, else 1 after saying why.
int end(bool early) {
  std::lock_guard lock(gEndMutex);
  if (gEnded) return 0;
  gEnded = true;
  tolvane::TTrace::Stop();
  const bool finished = !gWriter.joinable() || stopWriter();
  int error = gError;
  if (::close(gTarget.fd) != 0 && error == 0) error = errno;
  if (finished && error == 0 && !gTarget.temp.empty() &&
      ::rename(gTarget.temp.c_str(), gTarget.path.c_str()) != 0) {
    error = errno;
  }
  if (!finished || error != 0) {
    const bool replacing = !gTarget.temp.empty();
    if (replacing) ::unlink(gTarget.temp.c_str());
    if (!finished) {
      say("a signal ended the program before the trace was written in full to " + gTarget.name +
          (replacing ? "; " + gTarget.name + " is left as it was" : ""));
    } else {
      report("cannot write the trace to " + gTarget.name, error);
    }
    return 1;
  }
  if (const std::size_t lost = tolvane::TTrace::Lost(); lost != 0) {
    say(std::to_string(lost) + " events from the middle of the run are missing from " +
        gTarget.name + ": they came faster than it was written");
  }
  if (early) say("the run ended early; " + gTarget.name + " holds the trace up to then");
  return 0;
}

}  // namespace

bool TraceOption(const std::string& fileName) {
  if (const int error = openTarget(fileName); error != 0) {
    report("cannot write " + fileName, error);
    return false;
  }
  gEnded = false;
  return true;
}

void TraceStart() {
  std::lock_guard lock(gEndMutex);
  if (gEnded) return;
  tolvane::TTrace::NameThisThread("UI thread");
  tolvane::TTrace::TCapacity capacity;
  if (const std::size_t n = slotsFromEnvironment(); n != 0) capacity = {n, n};
  tolvane::TTrace::Start(capacity);
  gWriter = std::thread(&writeAsItComes);
}

int TraceFinish() {
  return end(false);
}

void TraceEndEarly() {
  end(true);
}

void TraceDiscard() {
  std::lock_guard lock(gEndMutex);
  if (gEnded) return;
  gEnded = true;
  ::close(gTarget.fd);
  if (!gTarget.temp.empty()) ::unlink(gTarget.temp.c_str());
}
