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
#include <unordered_map>

namespace tolvane {

namespace {

constexpr std::size_t kNameSize = 80;
constexpr std::size_t kChunkSlots = 4096;
constexpr std::size_t kMaxChunks = 1024;
constexpr const char* kHandOverCategory = "hand-over";

// One event, written by the one thread that reserved it and published by `ready`.
struct Slot {
  std::atomic<bool> ready{false};
  char phase = 0;
  char flow = 0;
  std::uint32_t lane = 0;
  std::int64_t ts = 0;
  std::int64_t dur = 0;
  std::uint64_t id = 0;
  const char* category = nullptr;
  const char* argName = nullptr;
  std::int64_t argValue = 0;
  char name[kNameSize] = {};
};

struct Buffer {
  std::array<std::atomic<Slot*>, kMaxChunks> chunks{};
  std::mutex growMutex;                        // allocating a chunk
  std::vector<std::unique_ptr<Slot[]>> owned;  // under growMutex
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> lost{0};
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<std::uint32_t> nextLane{1};
  std::atomic<std::int64_t> origin{0};
  std::mutex namesMutex;
  std::map<std::uint32_t, std::string> names;  // under namesMutex
};

Buffer& buffer() {
  static Buffer b;
  return b;
}

thread_local std::uint32_t tLane = 0;

std::uint32_t myLane() {
  if (tLane == 0) tLane = buffer().nextLane.fetch_add(1, std::memory_order_relaxed);
  return tLane;
}

Slot* chunkFor(std::size_t c) {
  Buffer& b = buffer();
  if (Slot* p = b.chunks[c].load(std::memory_order_acquire)) return p;
  std::lock_guard lock(b.growMutex);
  Slot* p = b.chunks[c].load(std::memory_order_relaxed);
  if (p == nullptr) {
    b.owned.push_back(std::make_unique<Slot[]>(kChunkSlots));
    p = b.owned.back().get();
    b.chunks[c].store(p, std::memory_order_release);
  }
  return p;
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

void appendEscaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char hex[8];
          const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<int>(c), 16).ptr;
          out += "\\u00";
          if (end - hex == 1) out += '0';
          out.append(hex, end);
        } else {
          out += c;
        }
    }
  }
}

// Microseconds with three decimals, from nanoseconds.
void appendMicros(std::string& out, std::int64_t ns) {
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  out += std::to_string(ns / 1000);
  const auto frac = std::to_string(1000 + ns % 1000);
  out += '.';
  out.append(frac, 1, 3);
}

}  // namespace

void TTrace::Start() {
  chunkFor(0);
  buffer().origin.store(Now(), std::memory_order_relaxed);
  on_.store(true, std::memory_order_release);
}

void TTrace::Stop() noexcept {
  on_.store(false, std::memory_order_release);
}

void TTrace::Reset() {
  Buffer& b = buffer();
  const std::size_t used = std::min(b.next.load(), kChunkSlots * kMaxChunks);
  for (std::size_t i = 0; i < used; ++i) {
    if (Slot* chunk = b.chunks[i / kChunkSlots].load(std::memory_order_acquire)) {
      chunk[i % kChunkSlots].ready.store(false, std::memory_order_relaxed);
    }
  }
  b.next.store(0);
  b.lost.store(0);
  b.origin.store(Now(), std::memory_order_relaxed);
}

void TTrace::NameThisThread(std::string_view name) {
  Buffer& b = buffer();
  const std::uint32_t lane = myLane();
  std::lock_guard lock(b.namesMutex);
  b.names[lane] = std::string(name);
}

std::int64_t TTrace::Now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t TTrace::NewId() noexcept {
  return buffer().nextId.fetch_add(1, std::memory_order_relaxed);
}

void TTrace::Record(char phase, char flow, std::int64_t ts, std::int64_t dur, std::uint64_t id,
                    const char* category, const char* prefix, const TTraceLabel& label,
                    const char* argName, std::int64_t argValue) noexcept {
  Buffer& b = buffer();
  const std::size_t index = b.next.fetch_add(1, std::memory_order_relaxed);
  Slot* chunk = nullptr;
  if (index < kChunkSlots * kMaxChunks) {
    try {
      chunk = chunkFor(index / kChunkSlots);
    } catch (const std::bad_alloc&) {
      chunk = nullptr;
    }
  }
  if (chunk == nullptr) {
    b.lost.fetch_add(1, std::memory_order_relaxed);
    return;  // the slot stays unpublished and is skipped
  }
  Slot& slot = chunk[index % kChunkSlots];
  slot.phase = phase;
  slot.flow = flow;
  slot.lane = myLane();
  slot.ts = ts;
  slot.dur = dur;
  slot.id = id;
  slot.category = category;
  slot.argName = argName;
  slot.argValue = argValue;
  NameWriter name(slot.name);
  name.add(prefix);
  if (label.text != nullptr) name.add(label.text);
  if (label.number != TTraceLabel::kNoNumber) name.add(label.number);
  if (label.hasQuoted) {
    name.add("\"");
    name.add(label.quoted);
    name.add("\"");
  }
  slot.ready.store(true, std::memory_order_release);
}

void TTrace::Instant(const char* category, const TTraceLabel& label, const char* argName,
                     std::int64_t argValue) noexcept {
  Record('i', 0, Now(), 0, 0, category, "", label, argName, argValue);
}

std::vector<TTraceEvent> TTrace::Events() {
  Buffer& b = buffer();
  std::vector<TTraceEvent> events;
  const std::size_t used =
      std::min(b.next.load(std::memory_order_acquire), kChunkSlots * kMaxChunks);
  events.reserve(used);
  for (std::size_t i = 0; i < used; ++i) {
    Slot* chunk = b.chunks[i / kChunkSlots].load(std::memory_order_acquire);
    if (chunk == nullptr) continue;
    const Slot& slot = chunk[i % kChunkSlots];
    if (!slot.ready.load(std::memory_order_acquire)) continue;
    events.push_back(TTraceEvent{slot.phase, slot.flow, slot.lane, slot.ts, slot.dur, slot.id,
                                 slot.category, slot.argName, slot.argValue, slot.name});
  }
  std::unordered_map<std::uint64_t, std::string> handOvers;
  for (const TTraceEvent& e : events) {
    if (e.flow == 's') handOvers.emplace(e.id, e.name);
  }
  for (TTraceEvent& e : events) {
    if (e.flow == 'f' && e.name.empty()) {
      const auto it = handOvers.find(e.id);
      e.name = it != handOvers.end() ? it->second : "Run of a procedure";
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const TTraceEvent& a, const TTraceEvent& b) { return a.ts < b.ts; });
  return events;
}

std::size_t TTrace::Lost() noexcept {
  return buffer().lost.load(std::memory_order_relaxed);
}

std::string TTrace::Json() {
  const std::vector<TTraceEvent> events = Events();
  Buffer& b = buffer();
  std::int64_t origin = b.origin.load(std::memory_order_relaxed);
  if (!events.empty()) origin = std::min(origin, events.front().ts);

  std::map<std::uint32_t, std::string> lanes;
  {
    std::lock_guard lock(b.namesMutex);
    for (const TTraceEvent& e : events) {
      const auto it = b.names.find(e.lane);
      lanes.emplace(e.lane, it != b.names.end() ? it->second : "thread " + std::to_string(e.lane));
    }
  }

  std::string out = "{\"traceEvents\":[\n";
  bool first = true;
  const auto open = [&] {
    if (!first) out += ",\n";
    first = false;
  };
  const auto common = [&](const TTraceEvent& e, std::string_view phase) {
    out += "{\"name\":\"";
    appendEscaped(out, e.name);
    out += "\",\"cat\":\"";
    appendEscaped(out, e.category);
    out += "\",\"ph\":\"";
    out += phase;
    out += "\",\"pid\":1,\"tid\":";
    out += std::to_string(e.lane);
    out += ",\"ts\":";
    appendMicros(out, e.ts - origin);
  };
  for (const auto& [lane, name] : lanes) {
    open();
    out += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":";
    out += std::to_string(lane);
    out += ",\"args\":{\"name\":\"";
    appendEscaped(out, name);
    out += "\"}}";
  }
  for (const TTraceEvent& e : events) {
    open();
    if (e.phase == 'X') {
      common(e, "X");
      out += ",\"dur\":";
      appendMicros(out, e.dur);
    } else {
      common(e, "i");
      out += ",\"s\":\"t\"";
    }
    out += ",\"args\":{";
    if (e.id != 0) out += "\"flow\":" + std::to_string(e.id);
    if (e.argName != nullptr) {
      if (e.id != 0) out += ',';
      out += '"';
      appendEscaped(out, e.argName);
      out += "\":" + std::to_string(e.argValue);
    }
    out += "}}";
    if (e.flow != 0) {
      // Same name, category, thread and time as the event it binds to.
      open();
      common(e, e.flow == 's' ? "s" : "f");
      out += ",\"id\":" + std::to_string(e.id);
      if (e.flow == 'f') out += ",\"bp\":\"e\"";
      out += '}';
    }
  }
  out += "\n],\"displayTimeUnit\":\"ms\"}\n";
  return out;
}

void TTraceHandOver::finish() noexcept {
  if (kind_ == TKind::kSynchronize) {
    TTrace::Record('X', id_ != 0 ? 's' : 0, start_, TTrace::Now() - start_, id_, kHandOverCategory,
                   "Synchronize: ", label_);
  }
}

std::uint64_t TTraceHandOver::handOver() noexcept {
  id_ = TTrace::NewId();
  if (kind_ == TKind::kQueue) {
    TTrace::Record('i', 's', TTrace::Now(), 0, id_, kHandOverCategory, "Queue: ", label_);
  }
  return id_;
}

void TTraceRun::finish() noexcept {
  TTrace::Record('X', 'f', start_, TTrace::Now() - start_, id_, kHandOverCategory, "",
                 TTraceLabel{});
  id_ = 0;
}

void TTraceSpan::finish() noexcept {
  TTrace::Record('X', 0, start_, TTrace::Now() - start_, 0, category_, "", label_, argName_,
                 argValue_);
}

}  // namespace tolvane
