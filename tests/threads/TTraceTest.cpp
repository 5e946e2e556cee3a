#include "threads/TTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "Worker.h"
#include "threads/ProcedureList.h"
#include "threads/TThread.h"
#include "threads/TTraceJson.h"

using namespace tolvane;
using testsupport::list;
using testsupport::startWorker;
using testsupport::Worker;

namespace {

std::uint32_t uiLane() {
  TTrace::Instant("test", "where am I");
  const std::vector<TTraceEvent> events = TTrace::Events();
  return events.back().lane;
}

bool contains(const TTraceEvent& outer, const TTraceEvent& inner) {
  return outer.ts <= inner.ts && inner.ts + inner.dur <= outer.ts + outer.dur;
}

class TTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(list().IsUIThread());
    TTrace::Reset();
    TTrace::Start();
  }
  void TearDown() override {
    TTrace::Stop();
    TTrace::Reset();
    list().Resume();
  }
};

// Many threads record at once, past the first chunk, while another thread reads: every
// event arrives once, on its own thread's lane, in that thread's order.
TEST_F(TTraceTest, EventsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;  // 24000 events: the buffer grows while others write
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, &done, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) TTraceSpan span("test", {"span ", i}, "thread", t);
      ++done;
    });
  }
  go = true;
  // Reading while they write: what is published only grows.
  std::size_t seen = 0;
  while (done.load() < kThreads) {
    const std::size_t now = TTrace::Events().size();
    EXPECT_GE(now, seen);
    seen = now;
  }
  for (std::thread& t : threads) t.join();

  const std::vector<TTraceEvent> events = TTrace::Events();
  ASSERT_EQ(events.size(), std::size_t{kThreads} * kEach);
  EXPECT_EQ(TTrace::Lost(), 0u);
  std::map<std::int64_t, std::vector<const TTraceEvent*>> byThread;
  std::map<std::int64_t, std::set<std::uint32_t>> lanes;
  for (const TTraceEvent& e : events) {
    byThread[e.argValue].push_back(&e);
    lanes[e.argValue].insert(e.lane);
  }
  ASSERT_EQ(byThread.size(), std::size_t{kThreads});
  std::set<std::uint32_t> allLanes;
  for (const auto& [thread, own] : byThread) {
    ASSERT_EQ(own.size(), std::size_t{kEach}) << "thread " << thread;
    ASSERT_EQ(lanes[thread].size(), 1u) << "thread " << thread << " has more than one lane";
    allLanes.insert(*lanes[thread].begin());
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(own[i]->name, "span " + std::to_string(i)) << "thread " << thread;
    }
  }
  EXPECT_EQ(allLanes.size(), std::size_t{kThreads});
  EXPECT_EQ(allLanes.count(uiLane()), 0u);
}

// Workers hand over synchronous and queued procedures while the UI thread serves: each
// hand-over has one run, on the UI lane, inside a batch of the size it claims; a
// synchronous call's span holds its run; runs come in hand-over order.
TEST_F(TTraceTest, HandOversPairWithTheirRuns) {
  constexpr int kWorkers = 3;
  constexpr int kCalls = 60;
  std::vector<TThreadPtr<Worker>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(startWorker([w] {
      for (int i = 0; i < kCalls; ++i) {
        TThread::Synchronize(nullptr, {"read N of row ", w}, [] {});
        const std::string line = "N:" + std::to_string(w * 1000 + i);
        TThread::Queue(nullptr, {"log ", line}, [] {});
      }
    }));
  }
  list().ServeUntil([&] {
    return std::all_of(workers.begin(), workers.end(), [](auto& t) { return t->Finished(); });
  });
  for (auto& t : workers) t->WaitFor();
  const std::uint32_t ui = uiLane();

  const std::vector<TTraceEvent> events = TTrace::Events();
  std::map<std::uint64_t, const TTraceEvent*> handOvers;
  std::map<std::uint64_t, const TTraceEvent*> runs;
  std::vector<const TTraceEvent*> batches;
  std::vector<std::uint64_t> runOrder;
  std::map<std::uint32_t, std::vector<std::string>> queuedByLane;
  int serves = 0;
  for (const TTraceEvent& e : events) {
    if (e.flow == TTraceFlow::kStart) {
      EXPECT_NE(e.lane, ui) << e.name;
      EXPECT_TRUE(handOvers.emplace(e.id, &e).second) << "hand-over id " << e.id << " twice";
      if (e.phase == TTracePhase::kInstant) queuedByLane[e.lane].push_back(e.name);
    } else if (e.flow == TTraceFlow::kEnd) {
      EXPECT_EQ(e.lane, ui) << e.name;
      EXPECT_TRUE(runs.emplace(e.id, &e).second) << "run of " << e.id << " twice";
      runOrder.push_back(e.id);
    } else if (e.name.rfind("Batch of ", 0) == 0) {
      batches.push_back(&e);
    } else if (e.name.rfind("WaitFor", 0) == 0) {
      ++serves;
    }
  }
  EXPECT_EQ(serves, 1);
  ASSERT_EQ(handOvers.size(), std::size_t{2 * kWorkers * kCalls});
  ASSERT_EQ(runs.size(), handOvers.size());
  EXPECT_TRUE(std::is_sorted(runOrder.begin(), runOrder.end())) << "runs out of hand-over order";

  for (const auto& [id, handOver] : handOvers) {
    const TTraceEvent& run = *runs.at(id);
    EXPECT_EQ(run.name, handOver->name);
    if (handOver->phase == TTracePhase::kSpan) {
      EXPECT_TRUE(contains(*handOver, run)) << handOver->name << " does not hold its run";
    } else {
      EXPECT_GE(run.ts, handOver->ts) << handOver->name << " ran before it was queued";
    }
  }
  std::size_t inBatches = 0;
  for (const TTraceEvent* batch : batches) {
    const auto held = std::count_if(runs.begin(), runs.end(),
                                    [&](const auto& r) { return contains(*batch, *r.second); });
    EXPECT_EQ(held, batch->argValue) << batch->name;
    inBatches += static_cast<std::size_t>(held);
  }
  EXPECT_EQ(inBatches, runs.size()) << "a run outside every batch";

  ASSERT_EQ(queuedByLane.size(), std::size_t{kWorkers});
  for (const auto& [lane, names] : queuedByLane) {
    ASSERT_EQ(names.size(), std::size_t{kCalls});
    const int w = std::stoi(names[0].substr(names[0].rfind(':') + 1)) / 1000;
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(names[i], "Queue: log \"N:" + std::to_string(w * 1000 + i) + "\"");
    }
  }
  EXPECT_NE(TTrace::Json().find("testsupport::Worker\"}}"), std::string::npos)
      << "a worker's lane is not named after its class";
}

// At the end a caller still waiting is released: its span ends without a run, and the
// drop says how many procedures went unrun.
TEST_F(TTraceTest, DropEndsTheCallersSpan) {
  std::atomic<bool> threw{false};
  auto worker = startWorker([&threw] {
    try {
      TThread::Synchronize(nullptr, "never runs", [] {});
    } catch (const ESynchronizeError&) {
      threw = true;
    }
  });
  ASSERT_TRUE(testsupport::waitUntil([] { return list().PendingCount() == 1; }));
  list().DropPending();
  worker->WaitFor();
  ASSERT_TRUE(threw.load());

  const std::vector<TTraceEvent> events = TTrace::Events();
  const auto named = [&](const std::string& name) {
    return std::find_if(events.begin(), events.end(),
                        [&](const TTraceEvent& e) { return e.name == name; });
  };
  const auto call = named("Synchronize: never runs");
  ASSERT_NE(call, events.end());
  EXPECT_EQ(call->phase, TTracePhase::kSpan);
  const auto drop = named("Drop: procedures left unrun: 1");
  ASSERT_NE(drop, events.end());
  EXPECT_EQ(drop->argValue, 1);
  EXPECT_LE(call->ts, drop->ts);
  EXPECT_GE(call->ts + call->dur, drop->ts) << "the caller left before it was released";
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const TTraceEvent& e) { return e.flow == TTraceFlow::kEnd; }),
            0);
}

TEST_F(TTraceTest, OffRecordsNothing) {
  TTrace::Stop();
  auto worker = startWorker([] {
    TThread::Synchronize(nullptr, "read", [] {});
    TThread::Queue(nullptr, "log", [] {});
  });
  list().ServeUntil([&] { return worker->Finished(); });
  worker->WaitFor();
  { const TTraceSpan span("test", "a span"); }
  EXPECT_TRUE(TTrace::Events().empty());
}

// The document's events, one per line and without separators, in sorted order: a
// streamed document and a whole one hold the same lines in another order.
std::vector<std::string> eventLines(const std::string& json) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = json.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = json.substr(from, end - from);
    if (!line.empty() && line.back() == ',') line.pop_back();
    if (line.rfind("{\"name\"", 0) == 0) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The writer takes events in small pieces while workers hand over: a synchronous call
// is recorded after its run, often in the next piece, and the run still gets its name.
// The streamed document holds what the whole one does.
TEST_F(TTraceTest, StreamedDocumentHoldsWhatTheWholeOneDoes) {
  auto worker = startWorker([] {
    for (int i = 0; i < 200; ++i) {
      TThread::Synchronize(nullptr, {"read N of row ", i}, [] {});
      const std::string line = "N:" + std::to_string(i);
      TThread::Queue(nullptr, {"log ", line}, [] {});
    }
  });
  std::string streamed;
  TTraceJsonWriter writer(TTrace::Origin());
  writer.Open(streamed);
  std::vector<TTraceEvent> piece;
  list().ServeUntil([&] {
    piece.clear();
    TTrace::Take(piece);
    writer.Add(piece, streamed);
    return worker->Finished();
  });
  worker->WaitFor();
  TTrace::Stop();
  piece.clear();
  TTrace::Take(piece, true);
  writer.Add(piece, streamed);
  writer.Close(streamed);

  EXPECT_EQ(TTrace::Lost(), 0u);
  EXPECT_EQ(streamed.find(kUnnamedRun), std::string::npos) << "a run lost its name";
  const std::vector<std::string> lines = eventLines(streamed);
  EXPECT_EQ(lines, eventLines(TTrace::Json()));
  EXPECT_GE(lines.size(), 4u * 200u);
}

// A reader that falls behind a ring of 8: the first events stay, the newest are there,
// the ones between are counted lost, and nothing is returned twice.
TEST_F(TTraceTest, ASmallRingKeepsTheStartAndTheNewest) {
  TTrace::Start({4, 8});
  std::vector<TTraceEvent> taken;
  for (int i = 0; i < 100; ++i) TTrace::Instant("test", {"event ", i});
  TTrace::Take(taken);
  for (int i = 100; i < 103; ++i) TTrace::Instant("test", {"event ", i});
  TTrace::Take(taken);
  std::vector<std::string> names;
  for (const TTraceEvent& e : taken) names.push_back(e.name);
  std::vector<std::string> want;
  for (int i : {0, 1, 2, 3, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102}) {
    want.push_back("event " + std::to_string(i));
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(TTrace::Lost(), 88u);
  // Said where: between the last event read before them and the first after.
  const TTraceLoss loss = TTrace::Loss();
  EXPECT_EQ(loss.count, 88u);
  EXPECT_EQ(loss.after, taken[3].ts);
  EXPECT_EQ(loss.before, taken[4].ts);
  TTrace::Start();  // the fixture's capacity again
}

// A writer stalled inside Record, past the reader's looks, as a descheduled thread is:
// an event of the head is waited for, by the last look too, and never counted lost.
std::atomic<bool> tStall{false};
std::atomic<bool> tStalled{false};
thread_local bool tStallsHere = false;

void stallHere() {
  if (!tStallsHere) return;
  tStalled.store(true);
  while (tStall.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(TTraceTest, TheHeadWaitsForAStalledWriter) {
  TTrace::Start({4, 8});
  detail::SetTraceRecordHook(&stallHere);
  tStall.store(true);
  tStalled.store(false);
  std::thread writer([] {
    tStallsHere = true;
    TTrace::Instant("test", {"event ", 1});
  });
  ASSERT_TRUE(testsupport::waitUntil([] { return tStalled.load(); }));
  for (int i = 2; i <= 3; ++i) TTrace::Instant("test", {"event ", i});
  std::vector<TTraceEvent> taken;
  for (int look = 0; look < 5; ++look)
    TTrace::Take(taken);  // a stalled writer's slot holds the rest
  EXPECT_TRUE(taken.empty());
  // The last look waits for it: released only once that look has begun.
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tStall.store(false);
  });
  TTrace::Stop();
  TTrace::Take(taken, true);
  release.join();
  writer.join();
  detail::SetTraceRecordHook(nullptr);
  std::vector<std::string> names;
  for (const TTraceEvent& e : taken) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"event 1", "event 2", "event 3"}));
  EXPECT_EQ(TTrace::Lost(), 0u);
  TTrace::Start();
}

// Eight threads write round a ring of 16 while the reader copies slots out from under
// them: every event read is whole (its name, number and lane belong together), each comes
// once, and read plus lost is all.
TEST_F(TTraceTest, ATinyRingUnderManyWritersGivesWholeEventsOrCountsThemLost) {
  TTrace::Start({0, 16});
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&done, t] {
      for (int i = 0; i < kEach; ++i) TTrace::Instant("test", {"span ", t * kEach + i}, "i", i);
      ++done;
    });
  }
  std::vector<TTraceEvent> taken;
  while (done.load() < kThreads) TTrace::Take(taken);
  for (std::thread& t : threads) t.join();
  TTrace::Take(taken, true);

  std::set<std::string> seen;
  std::map<std::uint32_t, int> threadOfLane;
  for (const TTraceEvent& e : taken) {
    ASSERT_TRUE(seen.insert(e.name).second) << e.name << " read twice";
    const int n = std::stoi(e.name.substr(5));
    ASSERT_EQ(n % kEach, e.argValue) << "a torn event: " << e.name;
    const auto [it, fresh] = threadOfLane.emplace(e.lane, n / kEach);
    ASSERT_EQ(it->second, n / kEach) << "a torn event: " << e.name << " on lane " << e.lane;
  }
  EXPECT_EQ(taken.size() + TTrace::Lost(), std::size_t{kThreads} * kEach);
  TTrace::Start();
}

// Every field of an event written round a ring of 2 says the same number, so a copy that
// mixes two events shows. Both readers read while eight threads write: the whole document
// and the one that takes events as they come. Each event either reader returns is whole,
// none comes twice, and what Take missed is counted lost.
TEST_F(TTraceTest, BothReadersOfARingOfTwoUnderManyWritersReturnOnlyWholeEvents) {
  TTrace::Start({0, 2});
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&done, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::int64_t n = std::int64_t{t} * kEach + i;
        TTrace::Record(TTracePhase::kSpan, TTraceFlow::kNone, n, n,
                       static_cast<std::uint64_t>(n) + 1, "test", "e ", {"", n}, "n", n);
      }
      ++done;
    });
  }
  std::string torn;  // the first event either reader got mixed, if any
  std::map<std::uint32_t, std::int64_t> threadOfLane;
  const auto whole = [&](const TTraceEvent& e) {
    const std::int64_t n = std::stoll(e.name.substr(2));
    const auto [it, fresh] = threadOfLane.emplace(e.lane, n / kEach);
    return e.ts == n && e.dur == n && e.id == static_cast<std::uint64_t>(n) + 1 &&
           e.argValue == n && it->second == n / kEach;
  };
  std::vector<TTraceEvent> taken;
  int documents = 0;
  while (done.load() < kThreads && torn.empty()) {
    std::set<std::string> inDocument;
    for (const TTraceEvent& e : TTrace::Events()) {
      if (!whole(e) || !inDocument.insert(e.name).second) torn = "document: " + e.name;
    }
    ++documents;
    TTrace::Take(taken);
  }
  for (std::thread& t : threads) t.join();
  TTrace::Take(taken, true);

  EXPECT_EQ(torn, "") << "an event read mixed with another, or twice, after " << documents
                      << " documents";
  std::set<std::string> seen;
  for (const TTraceEvent& e : taken) {
    ASSERT_TRUE(seen.insert(e.name).second) << e.name << " taken twice";
    ASSERT_TRUE(whole(e)) << "a torn event taken: " << e.name << " ts " << e.ts << " dur " << e.dur
                          << " id " << e.id << " arg " << e.argValue << " lane " << e.lane;
  }
  EXPECT_EQ(taken.size() + TTrace::Lost(), std::size_t{kThreads} * kEach);
  TTrace::Start();
}

struct NameCase {
  const char* title;
  TTraceLabel label;
  std::string name;  // as recorded
  std::string json;  // as written
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.title;
}

class TTraceNameTest : public TTraceTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(TTraceNameTest, NameIsComposedAndEscaped) {
  { const TTraceSpan span("test", GetParam().label); }
  const std::vector<TTraceEvent> events = TTrace::Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, GetParam().name);
  EXPECT_NE(TTrace::Json().find("{\"name\":\"" + GetParam().json + "\",\"cat\":\"test\""),
            std::string::npos)
      << TTrace::Json();
}

// 30 three-byte characters: more than a slot holds.
const std::string kLong = [] {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "和";
  return s;
}();
// A name is cut to whole characters: "log \"" is 5 bytes, then 24 of them (72 bytes)
// fit in 79, the 25th would not.
std::string cut(const char* head) {
  std::string s = head;
  for (int i = 0; i < 24; ++i) s += "和";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Labels, TTraceNameTest,
    ::testing::Values(
        NameCase{"text", {"enable the button"}, "enable the button", "enable the button"},
        NameCase{"number", {"read N of row ", 2}, "read N of row 2", "read N of row 2"},
        NameCase{"negative", {"row ", -1}, "row -1", "row -1"},
        NameCase{"quoted", {"log ", "N:500"}, "log \"N:500\"", "log \\\"N:500\\\""},
        NameCase{"empty_quoted", {"log ", std::string_view{}}, "log \"\"", "log \\\"\\\""},
        NameCase{"escapes",
                 {"log ", "a\\b\nc\x01"},
                 "log \"a\\b\nc\x01\"",
                 "log \\\"a\\\\b\\u000ac\\u0001\\\""},
        NameCase{"utf8",
                 {"log ", "N的累加和为:5050"},
                 "log \"N的累加和为:5050\"",
                 "log \\\"N的累加和为:5050\\\""},
        NameCase{"cut_at_a_character", {"log ", kLong}, cut("log \""), cut("log \\\"")}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.title); });

}  // namespace
