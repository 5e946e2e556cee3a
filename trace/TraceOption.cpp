#include "trace/TraceOption.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/CommandLine.h"
#include "forms/TSignals.h"
#include "threads/TTrace.h"
#include "threads/TTraceJson.h"
#include "trace/TraceFile.h"

namespace {

using namespace std::chrono_literals;

// How often the writer takes what has been recorded.
constexpr auto kPeriod = 50ms;

std::string gName;  // FILE, as given
TraceFile gFile;    // set by TraceOption, then written by the writer thread only while it runs

std::mutex gMutex;  // the writer's state below
std::condition_variable gChanged;
bool gStop = false;      // the writer takes the last events, closes the document and ends
bool gDone = false;      // the writer has ended
bool gComplete = false;  // ... having written everything, the end of the document too
std::error_code gError;  // the writer's first write error
std::thread gWriter;

std::mutex gEndMutex;  // the first ending wins
bool gEnded = true;    // until TraceOption succeeds there is nothing to end

void say(const std::string& what) {
  PrintMessage(stderr, std::string(kProgramName) + ": --trace: " + what + '\n');
}

void report(const std::string& what, const std::error_code& error) {
  say(what + ": " + error.message());
}

// Tests only: TOLVANE_TRACE_WRITE_DELAY_MS=N makes every write of the trace take N ms
// more, as on a slow disk.
std::chrono::milliseconds writeDelay() {
  const char* value = std::getenv("TOLVANE_TRACE_WRITE_DELAY_MS");
  return std::chrono::milliseconds(value != nullptr ? std::atoi(value) : 0);
}

void writeAsItComes() {
  const std::chrono::milliseconds delay = writeDelay();
  tolvane::TTraceJsonWriter json(tolvane::TTrace::Origin());
  std::string text;
  json.Open(text);
  std::vector<tolvane::TTraceEvent> events;
  std::error_code error;
  bool complete = false;
  for (bool last = false; !last;) {
    {
      std::unique_lock lock(gMutex);
      gChanged.wait_for(lock, kPeriod, [] { return gStop; });
      last = gStop;
    }
    events.clear();
    tolvane::TTrace::Take(events, last);
    json.Add(events, text);
    if (last) json.Close(text);
    if (delay.count() > 0 && !text.empty()) std::this_thread::sleep_for(delay);
    // After an error the rest is still taken, and dropped.
    if (!error) error = gFile.Write(text);
    text.clear();
    complete = last && !error;
  }
  std::lock_guard lock(gMutex);
  gError = error;
  gComplete = complete;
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

// Stops the writer after its last pass. A termination signal that comes meanwhile, the
// end of the window's life being long past, ends a write that waits for a reader; a
// write that need not wait goes on.
void stopWriter() {
  const unsigned caught = tolvane::TSignals::Caught();
  {
    std::unique_lock lock(gMutex);
    gStop = true;
    gChanged.notify_all();
    while (!gDone) {
      gChanged.wait_for(lock, kPeriod);
      if (tolvane::TSignals::Caught() != caught) gFile.Cancel();
    }
  }
  gWriter.join();
}

// A moment of the run as the trace's viewers show it, in seconds from its start.
std::string secondsIn(std::int64_t ts) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s",
                static_cast<double>(ts - tolvane::TTrace::Origin()) / 1e9);
  return text;
}

// The one ending: 0 when FILE holds the trace, else 1 after saying why.
int end(bool early) {
  std::lock_guard lock(gEndMutex);
  if (gEnded) return 0;
  gEnded = true;
  tolvane::TTrace::Stop();
  const bool replacing = !gFile.InPlace();
  const std::string leftAlone = replacing ? "; " + gName + " is left as it was" : "";
  if (!gWriter.joinable()) {
    gFile.Discard();
    say("the run ended before the trace began: no trace was written" + leftAlone);
    return 1;
  }
  stopWriter();
  std::error_code error = gError;
  if (gComplete) error = gFile.Commit();
  if (error) {
    gFile.Discard();
    if (error == std::errc::operation_canceled) {
      say("a signal ended the program before the trace was written in full to " + gName +
          leftAlone);
    } else {
      const std::string waited = gFile.WaitedIn();
      report("cannot write the trace to " + gName +
                 (waited.empty() ? ""
                                 : " (it waited in " + waited + ", as " + gName +
                                       "'s folder takes no new file)"),
             error);
    }
    return 1;
  }
  if (const tolvane::TTraceLoss loss = tolvane::TTrace::Loss(); loss.count != 0) {
    say(std::to_string(loss.count) + " events from the middle of the run are missing from " +
        gName + " (recorded " +
        (loss.before != 0 ? "between " + secondsIn(loss.after) + " and " + secondsIn(loss.before)
                          : "after " + secondsIn(loss.after)) +
        " into the run): they came faster than it was written");
  }
  if (early) say("the run ended early; " + gName + " holds the trace up to then");
  return 0;
}

}  // namespace

bool TraceOption(const std::string& fileName) {
  gName = fileName;
  // From the moment the temporary file exists, a session signal is a close, not a death
  // that leaves the file behind.
  try {
    tolvane::TSignals::CatchFromNow();
  } catch (const std::system_error& e) {
    report("cannot catch the session's signals", e.code());
    return false;
  }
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
  try {
    tolvane::TTrace::Start(capacity);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("--trace: no memory for a recorder of " +
                             std::to_string(capacity.head) + " + " + std::to_string(capacity.ring) +
                             " events");
  }
  try {
    gWriter = std::thread(&writeAsItComes);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "--trace: cannot create a thread for the trace's writer");
  }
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
