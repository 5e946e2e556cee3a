#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// What a traced event is called, as the program's own code names it at the call. Cheap
// to pass when tracing is off: the text is copied only when an event is recorded.
// The name is text, then number (if any), then the quoted text in quotes (if any):
// {"read N of row ", 2} is `read N of row 2`, {"log ", msg} is `log "N:500"`.
struct TTraceLabel {
  static constexpr std::int64_t kNoNumber = std::numeric_limits<std::int64_t>::min();

  constexpr TTraceLabel() = default;
  constexpr TTraceLabel(const char* AText) : text(AText) {}
  constexpr TTraceLabel(const char* AText, std::int64_t ANumber) : text(AText), number(ANumber) {}
  constexpr TTraceLabel(const char* AText, std::string_view AQuoted)
      : text(AText), quoted(AQuoted), hasQuoted(true) {}

  const char* text = nullptr;
  std::int64_t number = kNoNumber;
  std::string_view quoted;  // must outlive the call that records it, nothing more
  bool hasQuoted = false;
};

// An event is a span (from ts for dur) or an instant; the letters are the trace format's.
enum class TTracePhase : char { kSpan = 'X', kInstant = 'i' };

// A hand-over's flow: its call or instant starts it, the run of its procedure ends it.
enum class TTraceFlow : char { kNone = 0, kStart = 's', kEnd = 'f' };

// One recorded event, as exported.
struct TTraceEvent {
  TTracePhase phase = TTracePhase::kSpan;
  TTraceFlow flow = TTraceFlow::kNone;
  std::uint32_t lane = 0;     // one per thread, from 1
  std::int64_t ts = 0;        // steady clock, nanoseconds
  std::int64_t dur = 0;       // nanoseconds; 0 for an instant
  std::uint64_t id = 0;       // the hand-over this event belongs to, 0 for none
  const char* category = "";  // a string literal
  const char* argName = nullptr;
  std::int64_t argValue = 0;
  std::string name;  // a run's name is its hand-over's, filled in by whoever exports it
};

// The recorder's memory, in events of 144 bytes: the first head events of a run are kept
// for good, the later ones go round a ring.
struct TTraceCapacity {
  std::size_t head = 4096;
  std::size_t ring = 65536;
};

// Where the reader lost events: between the event it got just before the first of them
// and the one it got just after the last (their ts; 0 for the start or the end of the
// run). Events the head keeps are never lost.
struct TTraceLoss {
  std::size_t count = 0;
  std::int64_t after = 0;
  std::int64_t before = 0;
};

// The recorder behind --trace: a timeline of the thread layer's hand-overs. Any thread
// may record at any time; recording takes one relaxed atomic load when off, and when on
// writes one fixed-size slot, with no lock and no allocation.
//
// Memory is fixed at Start: the first `head` events are kept for good, the rest go round
// a ring of `ring` slots. One reader takes events as they come (Take) and writes them
// out, so a run of any length is kept whole as long as the reader keeps up; a reader that
// falls a whole ring behind loses the oldest unread events, never the start or the end.
class TTrace {
 public:
  using TCapacity = TTraceCapacity;

  static bool On() noexcept { return on_.load(std::memory_order_relaxed); }

  // Starts recording into a fresh buffer of the given capacity (allocated here), or
  // stops it. Only while no thread records and no reader reads; events recorded so far
  // stay readable after Stop.
  static void Start(TCapacity capacity = {});
  static void Stop() noexcept;

  // Forgets every event, keeping the capacity. Only while no thread records or reads
  // (tests, between runs): a writer still inside Record would write into a slot the
  // reader has been told is empty.
  static void Reset();

  // Names the calling thread's lane in the exported trace.
  static void NameThisThread(std::string_view name);
  // The name of a lane, or "thread N" when it has none.
  static std::string LaneName(std::uint32_t lane);

  static std::int64_t Now() noexcept;
  // Start's time: exported timestamps count from here.
  static std::int64_t Origin() noexcept;

  // A new hand-over id; 0 is never returned.
  static std::uint64_t NewId() noexcept;

  // Records one event on the calling thread's lane. name is composed as prefix + label.
  static void Record(TTracePhase phase, TTraceFlow flow, std::int64_t ts, std::int64_t dur,
                     std::uint64_t id, const char* category, const char* prefix,
                     const TTraceLabel& label, const char* argName = nullptr,
                     std::int64_t argValue = 0) noexcept;
  static void Instant(const char* category, const TTraceLabel& label, const char* argName = nullptr,
                      std::int64_t argValue = 0) noexcept;

  // The one reader: appends the events recorded since its last call, in the order they
  // were recorded (not quite timestamp order: a span is recorded when it ends). An
  // event still being written is left for the next call; with final (after Stop) it is
  // waited for while any thread is still inside Record, so that the head is always
  // complete. A run's name is left empty.
  static void Take(std::vector<TTraceEvent>& out, bool final = false);

  // Every event the buffer still holds, in timestamp order, runs named after their
  // hand-overs; an event still being written is left out. Does not disturb Take.
  static std::vector<TTraceEvent> Events();

  // Events recorded but never read: overwritten before the reader came to them, or
  // given up by Take.
  static std::size_t Lost() noexcept;
  // The reader's account of them.
  static TTraceLoss Loss();

  // Events() as one Chrome trace event JSON document (the same text Take's reader
  // writes), timestamps in microseconds from Origin.
  static std::string Json();

 private:
  static inline std::atomic<bool> on_{false};
};

// A Synchronize or Queue from its call to its return, on the caller's lane. Construct
// it at the call (the one atomic load when off); HandOver gives the entry its id.
class TTraceHandOver {
 public:
  enum class TKind { kSynchronize, kQueue };

  TTraceHandOver(TKind kind, const TTraceLabel& label) noexcept
      : on_(TTrace::On()), kind_(kind), label_(label) {
    if (on_) start_ = TTrace::Now();
  }
  ~TTraceHandOver() {
    if (on_) finish();
  }
  TTraceHandOver(const TTraceHandOver&) = delete;
  TTraceHandOver& operator=(const TTraceHandOver&) = delete;

  // Call at the moment of hand-over; 0 when off. A queued call is recorded here.
  std::uint64_t HandOver() noexcept { return on_ ? handOver() : 0; }

 private:
  std::uint64_t handOver() noexcept;
  void finish() noexcept;

  bool on_;
  TKind kind_;
  TTraceLabel label_;
  std::int64_t start_ = 0;
  std::uint64_t id_ = 0;
};

// The run of a handed-over procedure on the UI thread; records only when its hand-over
// was traced (id != 0), so it costs no atomic load.
class TTraceRun {
 public:
  explicit TTraceRun(std::uint64_t id) noexcept : id_(id) {
    if (id_ != 0) start_ = TTrace::Now();
  }
  ~TTraceRun() { End(); }
  TTraceRun(const TTraceRun&) = delete;
  TTraceRun& operator=(const TTraceRun&) = delete;

  void End() noexcept {
    if (id_ != 0) finish();
  }

 private:
  void finish() noexcept;

  std::uint64_t id_;
  std::int64_t start_ = 0;
};

// A span on the calling thread's lane from construction to destruction.
class TTraceSpan {
 public:
  TTraceSpan(const char* category, const TTraceLabel& label, const char* argName = nullptr,
             std::int64_t argValue = 0) noexcept
      : TTraceSpan(TTrace::On(), category, label, argName, argValue) {}
  // For a caller that already knows whether tracing is on.
  TTraceSpan(bool on, const char* category, const TTraceLabel& label, const char* argName = nullptr,
             std::int64_t argValue = 0) noexcept
      : on_(on), category_(category), label_(label), argName_(argName), argValue_(argValue) {
    if (on_) start_ = TTrace::Now();
  }
  ~TTraceSpan() {
    if (on_) finish();
  }
  TTraceSpan(const TTraceSpan&) = delete;
  TTraceSpan& operator=(const TTraceSpan&) = delete;

 private:
  void finish() noexcept;

  bool on_;
  const char* category_;
  TTraceLabel label_;
  const char* argName_;
  std::int64_t argValue_;
  std::int64_t start_ = 0;
};

namespace detail {

// Runs inside Record once the event's slot is taken, before the event is published.
// Tests make it stall to stand for a writer descheduled there.
using TTraceRecordHook = void (*)();
void SetTraceRecordHook(TTraceRecordHook hook) noexcept;

}  // namespace detail

}  // namespace tolvane
