#include "TraceOption.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "TraceFile.h"
#include "forms/TSignals.h"
#include "threads/TTrace.h"
#include "threads/TTraceJson.h"

namespace {

using namespace std::chrono_literals;

// How often the writer takes what has been recorded.
constexpr auto kPeriod = 50ms;

std::string gName;  // FILE, as given
TraceFile gFile;    // set by TraceOption, then written by the writer thread only while it runs

std::mutex gMutex;  // the writer's state below
std::condition_variable gChanged;
bool gStop = false;               // the writer takes the last events, closes the document and ends
bool gDone = false;               // the writer has ended
std::error_code gError;           // the writer's first write error
std::atomic<bool> gAbort{false};  // the writer gives up at once, mid-write
std::thread gWriter;

std::mutex gEndMutex;  // the first ending wins
bool gEnded = true;    // until TraceOption succeeds there is nothing to end

void report(const std::string& what, const std::error_code& error) {
  std::fprintf(stderr, "%s: --trace: %s: %s\n", kProgramName, what.c_str(),
               error.message().c_str());
}

void say(const std::string& what) {
  std::fprintf(stderr, "%s: --trace: %s\n", kProgramName, what.c_str());
}

void writeAsItComes() {
  tolvane::TTraceJsonWriter json(tolvane::TTrace::Origin());
  std::string text;
  json.Open(text);
  std::vector<tolvane::TTraceEvent> events;
  std::error_code error;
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
    if (!error) error = gFile.Write(text);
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
        gFile.Cancel();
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
  std::error_code error = gError;
  if (finished && !error) error = gFile.Commit();
  if (!finished || error) {
    gFile.Discard();
    const bool replacing = !gFile.InPlace();
    if (!finished) {
      say("a signal ended the program before the trace was written in full to " + gName +
          (replacing ? "; " + gName + " is left as it was" : ""));
    } else {
      report("cannot write the trace to " + gName, error);
    }
    return 1;
  }
  if (const std::size_t lost = tolvane::TTrace::Lost(); lost != 0) {
    say(std::to_string(lost) + " events from the middle of the run are missing from " + gName +
        ": they came faster than it was written");
  }
  if (early) say("the run ended early; " + gName + " holds the trace up to then");
  return 0;
}

}  // namespace

bool TraceOption(const std::string& fileName) {
  gName = fileName;
  if (const std::error_code error = gFile.Open(fileName)) {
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
  gFile.Discard();
}
