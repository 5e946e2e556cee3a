/*
 * Appends trace events to the caller's string as JSON, pairing the event that starts a flow with
 * the run that ends it by their common id. Whichever of the two arrives first waits in the writer:
 * a start leaves its name in handOvers_, an unnamed run goes whole into held_. The pair may
 * therefore be split over several calls of Add. Output order can differ from arrival order, since
 * a held run is written right after its start or at Close.
 */
#include "threads/TTraceJson.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace tolvane {

namespace {

// Runs held back at once, at most: more means their hand-overs were lost.
constexpr std::size_t kMaxHeld = 4096;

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
        // The cast matters where char is signed: bytes of UTF-8 text would be negative there and
        // count as control characters.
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
  // The sign is written by hand because the division drops it for small values: -500 ns gives
  // -0.500, though -500 / 1000 is 0.
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  out += std::to_string(ns / 1000);
  // Adding 1000 keeps the leading zeros of the fraction: 12045 ns leaves 45, which becomes "1045",
  // and its last three digits give 12.045.
  const auto frac = std::to_string(1000 + ns % 1000);
  out += '.';
  out.append(frac, 1, 3);
}

}  // namespace

void TTraceJsonWriter::Open(std::string& out) {
  out += "{\"traceEvents\":[\n";
}

void TTraceJsonWriter::separate(std::string& out) {
  if (!first_) out += ",\n";
  first_ = false;
}

void TTraceJsonWriter::Add(std::vector<TTraceEvent>& events, std::string& out) {
  for (TTraceEvent& e : events) {
    if (e.flow == TTraceFlow::kEnd && e.name.empty()) {
      const auto it = handOvers_.find(e.id);
      if (it == handOvers_.end()) {
        // At the limit the oldest held run goes out under the generic name, so held_ cannot grow
        // without bound.
        if (held_.size() == kMaxHeld) {
          held_.front().name = kUnnamedRun;
          write(held_.front(), out);
          held_.erase(held_.begin());
        }
        held_.push_back(std::move(e));
        continue;
      }
      // A stored name serves one run: it is moved out and its entry erased.
      e.name = std::move(it->second);
      handOvers_.erase(it);
    }
    write(e, out);
    // The start itself is already written, so a run that waited for it follows it in the output.
    if (e.flow == TTraceFlow::kStart) {
      const auto run = std::find_if(held_.begin(), held_.end(),
                                    [&](const TTraceEvent& r) { return r.id == e.id; });
      if (run == held_.end()) {
        handOvers_.emplace(e.id, e.name);
      } else {
        run->name = e.name;
        write(*run, out);
        held_.erase(run);
      }
    }
  }
}

void TTraceJsonWriter::Close(std::string& out) {
  for (TTraceEvent& run : held_) {
    run.name = kUnnamedRun;
    write(run, out);
  }
  held_.clear();
  out += "\n],\"displayTimeUnit\":\"ms\"}\n";
}

void TTraceJsonWriter::write(const TTraceEvent& e, std::string& out) {
  // insert reports true only for a lane not seen before, so its name is written once, ahead of its
  // first event.
  if (lanes_.insert(e.lane).second) {
    separate(out);
    out += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":";
    out += std::to_string(e.lane);
    out += ",\"args\":{\"name\":\"";
    appendEscaped(out, TTrace::LaneName(e.lane));
    out += "\"}}";
  }
  const auto common = [&](char phase) {
    out += "{\"name\":\"";
    appendEscaped(out, e.name);
    out += "\",\"cat\":\"";
    appendEscaped(out, e.category);
    out += "\",\"ph\":\"";
    out += phase;
    out += "\",\"pid\":1,\"tid\":";
    out += std::to_string(e.lane);
    out += ",\"ts\":";
    appendMicros(out, e.ts - origin_);
  };
  separate(out);
  if (e.phase == TTracePhase::kSpan) {
    common('X');
    out += ",\"dur\":";
    appendMicros(out, e.dur);
  } else {
    common('i');
    out += ",\"s\":\"t\"";
  }
  out += ",\"args\":{";
  // Id 0 stands for no flow. Either argument may be absent, so the comma is written only when both
  // are there.
  if (e.id != 0) out += "\"flow\":" + std::to_string(e.id);
  if (e.argName != nullptr) {
    if (e.id != 0) out += ',';
    out += '"';
    appendEscaped(out, e.argName);
    out += "\":" + std::to_string(e.argValue);
  }
  out += "}}";
  if (e.flow != TTraceFlow::kNone) {
    // A flow event binds to the slice with its thread and time: the call or instant that
    // starts it, and (binding point "e", the enclosing slice) the run that ends it.
    separate(out);
    // The value of the flow enum is itself the phase letter of the JSON event.
    common(static_cast<char>(e.flow));
    out += ",\"id\":" + std::to_string(e.id);
    if (e.flow == TTraceFlow::kEnd) out += ",\"bp\":\"e\"";
    out += '}';
  }
}

}  // namespace tolvane
