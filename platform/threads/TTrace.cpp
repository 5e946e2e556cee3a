#include "threads/TTrace.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "threads/TTraceJson.h"

namespace tolvane {

namespace {

constexpr std::size_t kNameSize = 80;
constexpr std::size_t kNameWords = kNameSize / sizeof(std::uint64_t);
constexpr const char* kHandOverCategory = "hand-over";

// One event. The reader may copy a slot while a writer is in it (a ring slot is reused),
// so every field is an atomic and seq says which event, if any, a copy holds: 2i + 1
// while event i is written, 2i + 2 once it is published.
struct Slot {
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint64_t> kind{0};  // phase, flow and lane, packed
  std::atomic<std::int64_t> ts{0};
  std::atomic<std::int64_t> dur{0};
  std::atomic<std::uint64_t> id{0};
  std::atomic<const char*> category{nullptr};
  std::atomic<const char*> argName{nullptr};
  std::atomic<std::int64_t> argValue{0};
  std::array<std::atomic<std::uint64_t>, kNameWords> name{};
};

std::uint64_t pack(TTracePhase phase, TTraceFlow flow, std::uint32_t lane) {
  return std::uint64_t{static_cast<unsigned char>(phase)} |
         std::uint64_t{static_cast<unsigned char>(flow)} << 8 | std::uint64_t{lane} << 32;
}

// Every slot of a run, allocated at Start: the first head events, then a ring.
struct Store {
  explicit Store(TTrace::TCapacity c) : capacity(c), slots(allocate(c)) {}

  // Without the exception: a sanitizer's allocator aborts there where it may return null.
  static Slot* allocate(TTrace::TCapacity c) {
    if (c.head > std::numeric_limits<std::size_t>::max() - c.ring) {
      throw std::bad_array_new_length();
    }
    Slot* slots = new (std::nothrow) Slot[c.head + c.ring];
    if (slots == nullptr) throw std::bad_alloc();
    return slots;
  }

  Slot& slot(std::uint64_t i) {
    return i < capacity.head ? slots[i]
                             : slots[capacity.head + (i - capacity.head) % capacity.ring];
  }

  // Empties every slot. Only while nobody writes or reads.
  void clear() {
    for (std::size_t i = 0; i < capacity.head + capacity.ring; ++i) {
      slots[i].seq.store(0, std::memory_order_relaxed);
    }
    next.store(0);
    lost.store(0);
    taken = 0;
    loss = {};
    lastTs = 0;
    inGap = false;
  }

  const TTrace::TCapacity capacity;
  const std::unique_ptr<Slot[]> slots;
  // The next event's index, reserved before its slot is written. Sequentially consistent
  // with writing: a reader that sees an event reserved and then no writer inside Record
  // knows that an event still unpublished never will be.
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint32_t> writing{0};  // threads inside Record
  std::atomic<std::size_t> lost{0};
  // The reader's, under the state's mutex:
  std::uint64_t taken = 0;  // the next event Take returns
  TTraceLoss loss;
  std::int64_t lastTs = 0;  // of the last event Take returned
  bool inGap = false;       // events were lost since then
};

struct State {
  std::atomic<Store*> store{nullptr};
  std::mutex mutex;  // Start, Reset, the reader, the lanes' names
  // Every store ever made stays: a thread that read On() before a restart may still
  // write into the one it found.
  std::vector<std::unique_ptr<Store>> stores;
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<std::uint32_t> nextLane{1};
  std::atomic<std::int64_t> origin{0};
  std::map<std::uint32_t, std::string> names;
};

// Never destroyed: the program finishes its trace from an exit handler, which may run
// after the destructors of statics made later than the handler's registration.
State& state() {
  static State& s = *new State;
  return s;
}

thread_local std::uint32_t tLane = 0;

std::atomic<detail::TTraceRecordHook> gRecordHook{nullptr};

std::uint32_t myLane() {
  if (tLane == 0) tLane = state().nextLane.fetch_add(1, std::memory_order_relaxed);
  return tLane;
}

// Appends to a fixed NUL-terminated buffer, cutting at a UTF-8 character boundary.
class NameWriter {
 public:
  explicit NameWriter(char* out) : out_(out) { out_[0] = '\0'; }

  void add(std::string_view s) {
    if (full_) return;
    const std::size_t room = kNameSize - 1 - len_;
    if (s.size() > room) {
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      s = s.substr(0, cut);
      full_ = true;
    }
    if (s.empty()) return;  // an empty view may carry a null pointer, which memcpy refuses
    std::memcpy(out_ + len_, s.data(), s.size());
    len_ += s.size();
    out_[len_] = '\0';
  }

  void add(std::int64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

 private:
  char* out_;
  std::size_t len_ = 0;
  bool full_ = false;
};

enum class TRead { kGot, kNotYet, kGone };

// Copies event i out of its slot, if the slot holds it.
TRead read(Slot& slot, std::uint64_t i, TTraceEvent& e) {
  const std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
  if (seq > 2 * i + 2) return TRead::kGone;  // a later event took the slot
  if (seq != 2 * i + 2) return TRead::kNotYet;
  // Acquire loads: a field a later writer has already overwritten brings that writer's
  // seq along, so the check below sees the slot has moved on.
  const std::uint64_t kind = slot.kind.load(std::memory_order_acquire);
  e.phase = static_cast<TTracePhase>(kind & 0xFF);
  e.flow = static_cast<TTraceFlow>((kind >> 8) & 0xFF);
  e.lane = static_cast<std::uint32_t>(kind >> 32);
  e.ts = slot.ts.load(std::memory_order_acquire);
  e.dur = slot.dur.load(std::memory_order_acquire);
  e.id = slot.id.load(std::memory_order_acquire);
  e.category = slot.category.load(std::memory_order_acquire);
  e.argName = slot.argName.load(std::memory_order_acquire);
  e.argValue = slot.argValue.load(std::memory_order_acquire);
  char name[kNameSize];
  for (std::size_t w = 0; w < kNameWords; ++w) {
    const std::uint64_t word = slot.name[w].load(std::memory_order_acquire);
    std::memcpy(name + w * sizeof word, &word, sizeof word);
  }
  if (slot.seq.load(std::memory_order_relaxed) != seq) return TRead::kGone;
  name[kNameSize - 1] = '\0';
  e.name = name;
  return TRead::kGot;
}

}  // namespace

void TTrace::Start(TCapacity capacity) {
  capacity.ring = std::max<std::size_t>(capacity.ring, 1);
  State& s = state();
  std::lock_guard lock(s.mutex);
  Store* store = s.store.load(std::memory_order_relaxed);
  if (store != nullptr && store->capacity.head == capacity.head &&
      store->capacity.ring == capacity.ring) {
    store->clear();
  } else {
    s.stores.push_back(std::make_unique<Store>(capacity));
    s.store.store(s.stores.back().get(), std::memory_order_release);
  }
  s.origin.store(Now(), std::memory_order_relaxed);
  on_.store(true, std::memory_order_release);
}

void TTrace::Stop() noexcept {
  on_.store(false, std::memory_order_release);
}

void TTrace::Reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Store* store = s.store.load(std::memory_order_relaxed)) store->clear();
  s.origin.store(Now(), std::memory_order_relaxed);
}

void TTrace::NameThisThread(std::string_view name) {
  State& s = state();
  const std::uint32_t lane = myLane();
  std::lock_guard lock(s.mutex);
  s.names[lane] = std::string(name);
}

std::string TTrace::LaneName(std::uint32_t lane) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto it = s.names.find(lane);
  return it != s.names.end() ? it->second : "thread " + std::to_string(lane);
}

std::int64_t TTrace::Now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t TTrace::Origin() noexcept {
  return state().origin.load(std::memory_order_relaxed);
}

std::uint64_t TTrace::NewId() noexcept {
  return state().nextId.fetch_add(1, std::memory_order_relaxed);
}

void TTrace::Record(TTracePhase phase, TTraceFlow flow, std::int64_t ts, std::int64_t dur,
                    std::uint64_t id, const char* category, const char* prefix,
                    const TTraceLabel& label, const char* argName, std::int64_t argValue) noexcept {
  Store* store = state().store.load(std::memory_order_acquire);
  if (store == nullptr) return;
  store->writing.fetch_add(1);
  struct Leave {
    Store* store;
    ~Leave() { store->writing.fetch_sub(1); }
  } leave{store};
  const std::uint64_t i = store->next.fetch_add(1);
  Slot& slot = store->slot(i);
  std::uint64_t seq = slot.seq.load(std::memory_order_relaxed);
  do {
    // Another writer still in the slot (the ring came round while it wrote), or a later
    // event already there: this one is not written, and the reader counts it lost.
    if ((seq & 1) != 0 || seq > 2 * i) return;
  } while (!slot.seq.compare_exchange_weak(seq, 2 * i + 1, std::memory_order_relaxed));
  if (const detail::TTraceRecordHook hook = gRecordHook.load(std::memory_order_relaxed)) hook();
  // Release stores, so that a reader that sees any of them also sees the odd seq.
  slot.kind.store(pack(phase, flow, myLane()), std::memory_order_release);
  slot.ts.store(ts, std::memory_order_release);
  slot.dur.store(dur, std::memory_order_release);
  slot.id.store(id, std::memory_order_release);
  slot.category.store(category, std::memory_order_release);
  slot.argName.store(argName, std::memory_order_release);
  slot.argValue.store(argValue, std::memory_order_release);
  char text[kNameSize] = {};
  NameWriter name(text);
  name.add(prefix);
  if (label.text != nullptr) name.add(label.text);
  if (label.number != TTraceLabel::kNoNumber) name.add(label.number);
  if (label.hasQuoted) {
    name.add("\"");
    name.add(label.quoted);
    name.add("\"");
  }
  for (std::size_t w = 0; w < kNameWords; ++w) {
    std::uint64_t word;
    std::memcpy(&word, text + w * sizeof word, sizeof word);
    slot.name[w].store(word, std::memory_order_release);
  }
  slot.seq.store(2 * i + 2, std::memory_order_release);
}

void TTrace::Instant(const char* category, const TTraceLabel& label, const char* argName,
                     std::int64_t argValue) noexcept {
  Record(TTracePhase::kInstant, TTraceFlow::kNone, Now(), 0, 0, category, "", label, argName,
         argValue);
}

void TTrace::Take(std::vector<TTraceEvent>& out, bool final) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Store* store = s.store.load(std::memory_order_relaxed);
  if (store == nullptr) return;
  const TCapacity c = store->capacity;
  const std::uint64_t end = store->next.load();
  const auto lose = [store](std::uint64_t n) {
    if (!store->inGap && store->loss.count == 0) store->loss.after = store->lastTs;
    store->inGap = true;
    store->loss.count += n;
    store->lost.fetch_add(n, std::memory_order_relaxed);
  };
  std::uint64_t i = store->taken;
  while (i < end) {
    if (i >= c.head && end - i > c.ring) {
      // The ring has come round past the reader: those events are overwritten.
      lose(end - c.ring - i);
      i = end - c.ring;
      continue;
    }
    TTraceEvent e;
    TRead got = read(store->slot(i), i, e);
    // Reserved but not yet published: its writer is still at it, unless nobody is inside
    // Record any more (two writers met in one slot of the ring, and this one gave up). An
    // event of the head is waited for as long as that takes, its slot being its own; a
    // reader that is not the last leaves it for next time.
    while (got == TRead::kNotYet && final && store->writing.load() != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      got = read(store->slot(i), i, e);
    }
    if (got == TRead::kNotYet && !final && store->writing.load() != 0) break;
    if (got == TRead::kNotYet) got = read(store->slot(i), i, e);
    if (got == TRead::kGot) {
      store->lastTs = e.ts;
      if (store->inGap) store->loss.before = e.ts;
      store->inGap = false;
      out.push_back(std::move(e));
    } else {
      lose(1);
    }
    ++i;
  }
  store->taken = i;
  if (final && store->inGap) store->loss.before = 0;
}

std::vector<TTraceEvent> TTrace::Events() {
  std::vector<TTraceEvent> events;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Store* store = s.store.load(std::memory_order_relaxed);
    if (store == nullptr) return events;
    const TCapacity c = store->capacity;
    const std::uint64_t end = store->next.load(std::memory_order_acquire);
    const std::uint64_t ringFrom = std::max<std::uint64_t>(c.head, end > c.ring ? end - c.ring : 0);
    const auto collect = [&](std::uint64_t from, std::uint64_t to) {
      for (std::uint64_t i = from; i < to; ++i) {
        TTraceEvent e;
        if (read(store->slot(i), i, e) == TRead::kGot) events.push_back(std::move(e));
      }
    };
    collect(0, std::min<std::uint64_t>(end, c.head));
    collect(ringFrom, end);
  }
  std::unordered_map<std::uint64_t, std::string> handOvers;
  for (const TTraceEvent& e : events) {
    if (e.flow == TTraceFlow::kStart) handOvers.emplace(e.id, e.name);
  }
  for (TTraceEvent& e : events) {
    if (e.flow == TTraceFlow::kEnd && e.name.empty()) {
      const auto it = handOvers.find(e.id);
      e.name = it != handOvers.end() ? it->second : kUnnamedRun;
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const TTraceEvent& a, const TTraceEvent& b) { return a.ts < b.ts; });
  return events;
}

TTraceLoss TTrace::Loss() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const Store* store = s.store.load(std::memory_order_relaxed);
  return store != nullptr ? store->loss : TTraceLoss{};
}

std::size_t TTrace::Lost() noexcept {
  const Store* store = state().store.load(std::memory_order_acquire);
  return store != nullptr ? store->lost.load(std::memory_order_relaxed) : 0;
}

std::string TTrace::Json() {
  std::vector<TTraceEvent> events = Events();
  std::string out;
  TTraceJsonWriter writer(Origin());
  writer.Open(out);
  writer.Add(events, out);
  writer.Close(out);
  return out;
}

void TTraceHandOver::finish() noexcept {
  if (kind_ == TKind::kSynchronize) {
    TTrace::Record(TTracePhase::kSpan, id_ != 0 ? TTraceFlow::kStart : TTraceFlow::kNone, start_,
                   TTrace::Now() - start_, id_, kHandOverCategory, "Synchronize: ", label_);
  }
}

std::uint64_t TTraceHandOver::handOver() noexcept {
  id_ = TTrace::NewId();
  if (kind_ == TKind::kQueue) {
    TTrace::Record(TTracePhase::kInstant, TTraceFlow::kStart, TTrace::Now(), 0, id_,
                   kHandOverCategory, "Queue: ", label_);
  }
  return id_;
}

void TTraceRun::finish() noexcept {
  // Nameless: the exporter names it after its hand-over, which for a synchronous call
  // is recorded only when the caller returns, after this.
  TTrace::Record(TTracePhase::kSpan, TTraceFlow::kEnd, start_, TTrace::Now() - start_, id_,
                 kHandOverCategory, "", TTraceLabel{});
  id_ = 0;
}

void TTraceSpan::finish() noexcept {
  TTrace::Record(TTracePhase::kSpan, TTraceFlow::kNone, start_, TTrace::Now() - start_, 0,
                 category_, "", label_, argName_, argValue_);
}

namespace detail {

void SetTraceRecordHook(TTraceRecordHook hook) noexcept {
  gRecordHook.store(hook);
}

}  // namespace detail

}  // namespace tolvane
