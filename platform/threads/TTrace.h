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

// One recorded event, as exported.
struct TTraceEvent {
  char phase = 'X';           // 'X' a span, 'i' an instant
  char flow = 0;              // 's' starts the hand-over flow id, 'f' ends it, 0 none
  std::uint32_t lane = 0;     // one per thread, from 1
  std::int64_t ts = 0;        // steady clock, nanoseconds
  std::int64_t dur = 0;       // nanoseconds; 0 for an instant
  std::uint64_t id = 0;       // the hand-over this event belongs to, 0 for none
  const char* category = "";  // a string literal
  const char* argName = nullptr;
  std::int64_t argValue = 0;
  std::string name;  // a run's name is its hand-over's
};

// The recorder behind --trace: a timeline of the thread layer's hand-overs, written in
// the Chrome trace event format. Any thread may record at any time; recording takes one
// relaxed atomic load when off, and when on writes into fixed-size slots of a buffer that
// grows in chunks, with no lock and no allocation except a new chunk now and then.
class TTrace {
 public:
  static bool On() noexcept { return on_.load(std::memory_order_relaxed); }

  // Starts recording (the buffer's first chunk is allocated here), or stops it. Events
  // recorded so far are kept.
  static void Start();
  static void Stop() noexcept;

  // Forgets every event. Only while no thread records (tests, between runs).
  static void Reset();

  // Names the calling thread's lane in the exported trace.
  static void NameThisThread(std::string_view name);

  static std::int64_t Now() noexcept;

  // A new hand-over id; 0 is never returned.
  static std::uint64_t NewId() noexcept;

  // Records one event on the calling thread's lane. name is composed as prefix + label.
  static void Record(char phase, char flow, std::int64_t ts, std::int64_t dur, std::uint64_t id,
                     const char* category, const char* prefix, const TTraceLabel& label,
                     const char* argName = nullptr, std::int64_t argValue = 0) noexcept;
  static void Instant(const char* category, const TTraceLabel& label, const char* argName = nullptr,
                      std::int64_t argValue = 0) noexcept;

  // Every event recorded so far, in timestamp order; an event still being written is
  // left out. A run's name is filled in from its hand-over.
  static std::vector<TTraceEvent> Events();

  // Events that did not fit (the buffer stops growing at a fixed bound).
  static std::size_t Lost() noexcept;

  // The whole trace as Chrome trace event JSON, timestamps in microseconds from the
  // first event.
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

}  // namespace tolvane
