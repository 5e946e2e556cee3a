#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "threads/TTrace.h"

namespace tolvane {

// The name of a run whose hand-over is not in the trace (it was lost).
inline constexpr const char* kUnnamedRun = "Run of a procedure";

// Writes trace events as one Chrome trace event JSON document, a piece at a time: Open,
// then Add as events come, then Close. The pieces together are the whole document, so a
// writer may send each piece on at once and hold nothing but a few names.
//
// Each lane gets its thread_name event when it first appears. A run is named after its
// hand-over; a run that comes before it (a synchronous call is recorded when it returns,
// after its run) is held back until the hand-over arrives, or written at Close with a
// generic name.
class TTraceJsonWriter {
 public:
  explicit TTraceJsonWriter(std::int64_t origin) : origin_(origin) {}

  void Open(std::string& out);
  void Add(std::vector<TTraceEvent>& events, std::string& out);
  void Close(std::string& out);

 private:
  void write(const TTraceEvent& e, std::string& out);
  void separate(std::string& out);

  std::int64_t origin_;  // timestamps are written in microseconds from here
  bool first_ = true;
  std::set<std::uint32_t> lanes_;
  std::unordered_map<std::uint64_t, std::string> handOvers_;  // hand-overs whose run is to come
  std::vector<TTraceEvent> held_;                             // runs whose hand-over is to come
};

}  // namespace tolvane
