/*
 * Checks the counting worker by the exact sequence of reports it sends, their timing and the
 * exception it keeps. A test creates the worker with start, connects handlers, sets AllowedCount,
 * waits for a number of asks or for the end, then compares the recorded texts. Handlers must be in
 * place before AllowedCount is set, since the worker may report at once after that. The last test
 * leaves the worker out and measures its 5 ms sleep alone, on a thread that is being interrupted.
 */
#include "uCountThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "sys/ThreadInterrupter.h"
#include "threads/SysUtils.h"
#include "threads/sys/TSleep.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kClosing = "线程马上结束";

// The time lets tests measure the gap between two reports, not just their order.
struct Event {
  std::string text;
  Clock::time_point at;
};

// Records every report of the worker, in order. The handlers run on the worker's thread;
// the test thread reads the record under the same lock.
class CountThreadTest : public ::testing::Test {
 protected:
  // Answers caNeedANum; ask counts from 1. May set Num and Row on the worker.
  using Answer = std::function<void(TCountThread& worker, int ask)>;

  // The handlers capture this, so the worker is released while the mutex and the record they use
  // still exist.
  void TearDown() override { worker_.reset(); }

  // Replaces any earlier worker, so a reference from a previous call must not be used afterwards.
  // The new one has no handlers yet.
  TCountThread& start() {
    worker_ = TCountThread::Create();
    return *worker_;
  }

  void connectMsg() {
    worker_->SetOnMsg([this](const std::string& AMsg) {
      // Recorded before onMsg_ runs, so a message whose hook throws still appears in the record.
      record(AMsg);
      if (onMsg_) onMsg_(AMsg);
    });
  }

  void connectAction(Answer answer = {}) {
    worker_->SetOnCountAction([this, answer](TCountThread* Sender, TCountAction ACountAction) {
      switch (ACountAction) {
        case TCountAction::caNeedANum: {
          record("caNeedANum Row=" + tolvane::IntToStr(Sender->Row));
          int ask = 0;
          {
            // The lock covers the counter alone: record takes the same non-recursive mutex, and
            // answer may run for long or throw. The ask is counted before it is answered.
            std::lock_guard lock(mutex_);
            ask = ++asks_;
          }
          if (answer) answer(*Sender, ask);
          break;
        }
        case TCountAction::caCountResult:
          record("caCountResult Sum=" + tolvane::IntToStr(Sender->Sum) +
                 " Row=" + tolvane::IntToStr(Sender->Row));
          break;
        case TCountAction::caStop:
          record("caStop");
          break;
      }
    });
  }

  void connectBoth(Answer answer = {}) {
    connectMsg();
    connectAction(std::move(answer));
  }

  void record(const std::string& text) {
    std::lock_guard lock(mutex_);
    // The time is taken under the lock, so the order of the entries and the order of their times
    // agree.
    events_.push_back({text, Clock::now()});
  }

  // Hands out a copy, so the caller can walk it while the worker goes on recording.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.text);
    return out;
  }

  int asks() {
    std::lock_guard lock(mutex_);
    return asks_;
  }

  // Returns once ask n has begun, perhaps before it is answered. Everything the worker reported
  // for the asks before it is recorded by then.
  bool waitForAsks(int n) {
    return waitUntil([&] { return asks() >= n; });
  }

  // After WaitFor the worker sends no more reports, so what the test reads next is the final
  // record.
  void stop() {
    worker_->Terminate();
    worker_->WaitFor();
  }

  // A stop always ends with the closing message, then caStop.
  static void expectClosingLast(const std::vector<std::string>& got) {
    // Keeps size() - 2 below from wrapping round on a short record. A failure here leaves this
    // helper, not the test that called it.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], kClosing);
    EXPECT_EQ(got.back(), "caStop");
  }

  std::function<void(const std::string&)> onMsg_;  // set before the worker is allowed
  std::mutex mutex_;
  std::vector<Event> events_;
  int asks_ = 0;
  tolvane::TThreadPtr<TCountThread> worker_;
};

TEST_F(CountThreadTest, WaitsSilentlyUntilAllowedAndAStopThenYieldsOnlyTheClosingReports) {
  TCountThread& w = start();
  EXPECT_FALSE(w.FreeOnTerminate());
  EXPECT_EQ(w.Num, 0);
  EXPECT_EQ(w.Sum, 0);
  EXPECT_FALSE(w.AllowedCount);
  EXPECT_EQ(w.Row, 0);
  connectBoth([](TCountThread& worker, int) { worker.Num = 3; });

  // Nothing may happen while AllowedCount is false, however many passes go by.
  EXPECT_FALSE(waitUntil([&] { return !events().empty(); }, 100ms));
  // Shows that the silence came from waiting and not from a worker that had already ended.
  EXPECT_FALSE(w.Finished());

  stop();
  EXPECT_EQ(texts(), (std::vector<std::string>{kClosing, "caStop"}));
  EXPECT_EQ(w.FatalException(), nullptr);
}

// Handlers that give no number: the worker counts nothing and keeps asking.
class NoNumberTest : public CountThreadTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(NoNumberTest, AsksAgainWithoutMessagesOrResult) {
  const std::int32_t given = GetParam();
  TCountThread& w = start();
  connectBoth([given](TCountThread& worker, int) { worker.Num = given; });
  w.AllowedCount = true;
  // Three asks prove that the worker comes back after an unusable number, not just that it
  // survived the first.
  ASSERT_TRUE(waitForAsks(3));
  stop();

  const std::vector<std::string> got = texts();
  expectClosingLast(got);
  // Apart from the two closing entries, anything but an ask fails here, so a stray "N:" line or
  // result would show. Writing i + 2 avoids an unsigned subtraction.
  for (std::size_t i = 0; i + 2 < got.size(); ++i) EXPECT_EQ(got[i], "caNeedANum Row=0") << i;
  EXPECT_EQ(w.FatalException(), nullptr);
}

// The worker pauses 10 ms after every pass, so a worker given no number (as at Done)
// asks no more often than that.
TEST_F(CountThreadTest, AsksAgainNoSoonerThanTenMsAfterTheLastAsk) {
  TCountThread& w = start();
  connectBoth();
  w.AllowedCount = true;
  // 21 asks give at least 20 gaps to measure.
  ASSERT_TRUE(waitForAsks(21));
  stop();

  std::vector<Clock::time_point> asks;
  for (const Event& e : events()) {
    if (e.text.rfind("caNeedANum", 0) == 0) asks.push_back(e.at);
  }
  ASSERT_GE(asks.size(), 21u);
  // Starts at the largest duration so that the first gap replaces it. The shortest gap is the one
  // to test: a busy machine can stretch some gaps, and an average would hide one that came too
  // early.
  Clock::duration shortest = Clock::duration::max();
  for (std::size_t i = 1; i < asks.size(); ++i)
    shortest = std::min(shortest, asks[i] - asks[i - 1]);
  EXPECT_GE(shortest, 10ms)
      << "two asks came " << std::chrono::duration_cast<std::chrono::microseconds>(shortest).count()
      << " us apart";
}

// Names a 32-bit value for a test case: digits, with "Minus", "Int32Min" and "Int32Max".
std::string valueName(const ::testing::TestParamInfo<std::int32_t>& info) {
  // Handled before the negation below, because -Int32Min does not fit in 32 bits. Test names can't
  // hold a minus sign, so -1 becomes "Minus1".
  if (info.param == std::numeric_limits<std::int32_t>::min()) return "Int32Min";
  if (info.param == std::numeric_limits<std::int32_t>::max()) return "Int32Max";
  const std::string digits = tolvane::IntToStr(info.param < 0 ? -info.param : info.param);
  return info.param < 0 ? "Minus" + digits : digits;
}

INSTANTIATE_TEST_SUITE_P(LeftAtZeroOrNotPositive, NoNumberTest,
                         ::testing::Values(0, -1, std::numeric_limits<std::int32_t>::min()),
                         valueName);

// A worker that did not reset Num before asking would count 100 again on every pass.
TEST_F(CountThreadTest, CountsOneHundredReportsInOrderAndTakesAtLeastFiveMsPerAddend) {
  TCountThread& w = start();
  connectBoth([](TCountThread& worker, int ask) {
    // Later asks leave Num untouched, so a second count could come only from a number the worker
    // had kept.
    if (ask == 1) {
      worker.Num = 100;
      worker.Row = 1;
    }
  });
  w.AllowedCount = true;
  ASSERT_TRUE(waitForAsks(3));
  stop();

  const std::vector<Event> got = events();
  const std::vector<std::string> all = texts();
  // The least a run with three asks can leave: ask, "N:100", sum, result, two more asks and the
  // two closing entries.
  ASSERT_GE(all.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
            (std::vector<std::string>{"caNeedANum Row=0", "N:100", "N的累加和为:5050",
                                      "caCountResult Sum=5050 Row=1", "caNeedANum Row=1"}));
  for (std::size_t i = 5; i + 2 < all.size(); ++i) EXPECT_EQ(all[i], "caNeedANum Row=1") << i;
  expectClosingLast(all);
  // Entries 1 and 2 are "N:100" and its sum line, so the gap holds the count alone: 100 addends at
  // 5 ms make 500 ms. The cast rounds down, so 499.9 ms would fail. There is no upper limit, as
  // load may slow the count.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(got[2].at - got[1].at).count(),
            100 * 5);
}

TEST_F(CountThreadTest, StopDuringACountIsHonouredAfterBothReportsOfThatCount) {
  TCountThread& w = start();
  // Every ask gets a number, so a stop that was missed would show up as a second "N:10".
  connectBoth([](TCountThread& worker, int) {
    worker.Num = 10;
    worker.Row = 2;
  });
  // The stop arrives as the count begins; every later ask would start another count.
  onMsg_ = [&w](const std::string& AMsg) {
    // Runs on the worker's own thread, which places the stop exactly between the first message and
    // the first addend.
    if (AMsg == "N:10") w.Terminate();
  };
  w.AllowedCount = true;
  ASSERT_TRUE(waitUntil([&] { return w.Finished(); }));
  w.WaitFor();

  // 10 * 11 / 2 = 55: the sum is complete, so the count was not cut short, and the single ask
  // shows that no new one followed.
  EXPECT_EQ(texts(), (std::vector<std::string>{"caNeedANum Row=0", "N:10", "N的累加和为:55",
                                               "caCountResult Sum=55 Row=2", kClosing, "caStop"}));
  EXPECT_EQ(w.FatalException(), nullptr);
}

TEST_F(CountThreadTest, RunsAndEndsCleanlyWithoutHandlers) {
  TCountThread& w = start();
  w.AllowedCount = true;
  // An empty event must be skipped, not called: the worker keeps running.
  EXPECT_FALSE(waitUntil([&] { return w.Finished(); }, 100ms));
  stop();
  EXPECT_TRUE(w.Finished());
  EXPECT_EQ(w.FatalException(), nullptr);
}

TEST_F(CountThreadTest, SkipsTheReportsOfAnEmptyEvent) {
  {
    SCOPED_TRACE("only OnCountAction");
    TCountThread& w = start();
    connectAction([](TCountThread& worker, int ask) {
      if (ask == 1) worker.Num = 3;
    });
    w.AllowedCount = true;
    // Also ends when the worker has finished, so a worker that fails early is reported by the
    // checks below instead of by a long wait. The second ask means the result of the first count
    // is already recorded.
    ASSERT_TRUE(waitUntil([&] { return asks() >= 2 || w.Finished(); }));
    stop();
    EXPECT_EQ(w.FatalException(), nullptr);
    const std::vector<std::string> got = texts();
    // Ask, result and caStop are the least that must be there; the number of further asks depends
    // on timing.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "caNeedANum Row=0");
    EXPECT_EQ(got[1], "caCountResult Sum=6 Row=0");
    EXPECT_EQ(got.back(), "caStop");
  }
  {
    SCOPED_TRACE("only OnMsg");
    // No lock is taken: the first worker has been waited for and the next one is not created yet.
    events_.clear();
    TCountThread& w = start();
    connectMsg();
    w.AllowedCount = true;
    EXPECT_FALSE(waitUntil([&] { return w.Finished(); }, 100ms));
    stop();
    // Without OnCountAction no number ever arrives, so the closing message is the only one left to
    // send.
    EXPECT_EQ(texts(), std::vector<std::string>{kClosing});
    EXPECT_EQ(w.FatalException(), nullptr);
  }
}

TEST_F(CountThreadTest, LeavesRowAsTheOwnerLastStoredIt) {
  TCountThread& w = start();
  connectBoth([](TCountThread& worker, int ask) {
    // The ask is recorded before it is answered, so each change of Row shows from the next report
    // on: ask 1 reads 0, asks 2 and 3 read 7, and the result of 2 (sum 3) and the later asks read
    // 9.
    if (ask == 1) worker.Row = 7;  // a tag without a number
    if (ask == 3) {
      worker.Num = 2;
      worker.Row = 9;
    }
  });
  w.AllowedCount = true;
  ASSERT_TRUE(waitForAsks(5));
  stop();

  const std::vector<std::string> all = texts();
  // Eight entries up to the fifth ask, plus the two closing ones.
  ASSERT_GE(all.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 8),
            (std::vector<std::string>{"caNeedANum Row=0", "caNeedANum Row=7", "caNeedANum Row=7",
                                      "N:2", "N的累加和为:3", "caCountResult Sum=3 Row=9",
                                      "caNeedANum Row=9", "caNeedANum Row=9"}));
  EXPECT_EQ(w.Row, 9);
}

// One failing report and the record it should leave. The report that throws is itself part of
// expected, since the handlers record first.
struct Failure {
  const char* name;
  // Throws from one of the worker's reports.
  std::function<void(const std::string& text)> thrower;
  std::vector<std::string> expected;
};

// GoogleTest finds this through the type's namespace and prints the case name in failures instead
// of the raw bytes.
void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

class HandlerFailureTest : public CountThreadTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(HandlerFailureTest, EndsTheWorkerSilentlyAndKeepsTheException) {
  const Failure& f = GetParam();
  TCountThread& w = start();
  connectBoth([&f](TCountThread& worker, int) {
    // Set before the thrower runs, so in the cases that don't fail at the ask the worker goes on
    // to count 3 and reaches both messages.
    worker.Num = 3;
    f.thrower("caNeedANum");
  });
  // The same function serves both handlers: the answer passes it "caNeedANum", the message hook
  // passes the message text.
  onMsg_ = f.thrower;
  w.AllowedCount = true;
  ASSERT_TRUE(waitUntil([&] { return w.Finished(); }));

  EXPECT_EQ(texts(), f.expected);  // no further reports, no closing message, no caStop
  ASSERT_NE(w.FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(w.FatalException()), tolvane::EConvertError);

  // Stopping, waiting and freeing still work.
  w.Terminate();
  // Waiting for a worker that has already ended must return, and the exception it kept must not
  // come out here.
  w.WaitFor();
  worker_.reset();
  // Compared again to show that neither the late stop nor the release added a closing report.
  EXPECT_EQ(texts(), f.expected);
}

INSTANTIATE_TEST_SUITE_P(InEachReport, HandlerFailureTest,
                         ::testing::Values(Failure{"NeedANum",
                                                   [](const std::string& text) {
                                                     // Matches the bare word passed by the answer, not
                                                     // the recorded text, which also carries the row.
                                                     if (text == "caNeedANum")
                                                       (void)tolvane::StrToInt("not a number");
                                                   },
                                                   {"caNeedANum Row=0"}},
                                           Failure{"CountMessage",
                                                   [](const std::string& text) {
                                                     if (text == "N:3")
                                                       (void)tolvane::StrToInt("not a number");
                                                   },
                                                   {"caNeedANum Row=0", "N:3"}},
                                           Failure{"SumMessage",
                                                   [](const std::string& text) {
                                                     // 1 + 2 + 3 = 6. The failure comes after the count
                                                     // but before caCountResult, so no result is
                                                     // expected.
                                                     if (text == "N的累加和为:6")
                                                       (void)tolvane::StrToInt("not a number");
                                                   },
                                                   {"caNeedANum Row=0", "N:3", "N的累加和为:6"}}),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                           return info.param.name;
                         });

// 65535 is the largest N whose sum fits: 2147450880. The check comes before the first
// addend, so these fail at once instead of after minutes of counting.
class OverflowTest : public CountThreadTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(OverflowTest, RefusesANumberWhoseSumDoesNotFitBeforeCounting) {
  const std::int32_t n = GetParam();
  TCountThread& w = start();
  connectBoth([n](TCountThread& worker, int) { worker.Num = n; });
  w.AllowedCount = true;
  ASSERT_TRUE(waitUntil([&] { return w.Finished(); }));

  const std::string N = tolvane::IntToStr(n);
  // The "N:" line is sent before the refusal, so it is there, but no sum or result follows.
  EXPECT_EQ(texts(), (std::vector<std::string>{"caNeedANum Row=0", "N:" + N}));
  ASSERT_NE(w.FatalException(), nullptr);
  // Caught by hand because the message is checked as well as the type. Any other exception lands
  // in the second handler and fails the test.
  try {
    std::rethrow_exception(w.FatalException());
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), ("sum of 1.." + N + " does not fit in 32 bits").c_str());
  } catch (...) {
    ADD_FAILURE() << "not an overflow_error";
  }
}

// 65536 is the first number refused: 65536 * 65537 / 2 = 2147516416, above the 32-bit maximum of
// 2147483647. The largest input checks that the test for it does not itself overflow.
INSTANTIATE_TEST_SUITE_P(TooLarge, OverflowTest,
                         ::testing::Values(65536, std::numeric_limits<std::int32_t>::max()),
                         valueName);

}  // namespace

// The worker sleeps as precisely as the system allows and to absolute deadlines; a pause
// must still never end early, not even when the thread is interrupted.
TEST(WorkerPauseTest, EachFiveMsPauseLastsAtLeastFiveMsEvenWhenInterrupted) {
  testsupport::ThreadInterrupter interrupter;
  std::atomic<bool> done{false};
  std::vector<Clock::duration> pauses;  // the sleeper's until it is joined
  std::thread sleeper([&] {
    // Called on the sleeping thread itself, before the first measured pause.
    tolvane::sys::PreferPreciseSleeps();
    for (int i = 0; i < 40; ++i) {
      const Clock::time_point start = Clock::now();
      tolvane::TThread::Sleep(5);
      pauses.push_back(Clock::now() - start);
    }
    // Set after the last pause is stored; it ends the interrupting loop below.
    done = true;
  });
  while (!done) {
    // The sleeper is joined only after this loop, so its handle still names a thread here, even if
    // the body has just ended.
    interrupter.interrupt(sleeper);
    // A gap of about 1 ms lets several interruptions fall within each 5 ms pause.
    std::this_thread::sleep_for(1ms);
  }
  sleeper.join();

  // Read after the join, when the sleeper can no longer add to the vector. The size check shows
  // that all 40 pauses were measured.
  ASSERT_EQ(pauses.size(), 40u);
  for (std::size_t i = 0; i < pauses.size(); ++i) EXPECT_GE(pauses[i], 5ms) << "pause " << i;
}
