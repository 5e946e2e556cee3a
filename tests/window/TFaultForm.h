#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "forms/TForm.h"
#include "forms/TMemo.h"
#include "threads/TThread.h"
#include "uCountThread.h"

namespace faultforms {

// The worker's call points into its owner.
enum class TCallPoint { caNeedANum, caCountResult, caStop, OnMsg };

// Where the injected exception is raised: in the handler on the worker's thread, or in
// the procedure it hands to the UI thread.
enum class TThrowSide { WorkerThread, UIThread };

// A window of the tests' own that answers the real worker the way the program's window
// does, from the numbers 3 and 4, and throws once at one chosen call point.
class TFaultForm : public tolvane::TForm {
 public:
  TFaultForm();
  ~TFaultForm() override;

  tolvane::TMemo* memMsg = nullptr;

  // Before Start: the first time the worker reaches point, throw on side.
  void Arm(TCallPoint point, TThrowSide side);
  // What the program's start button does.
  void Start();

  // UI thread: the worker asked once more after the last row.
  bool Done() const noexcept { return FDone; }
  // UI thread: the sums written, by row.
  const std::vector<std::string>& Sums() const noexcept { return FSums; }
  bool WorkerFinished() const;
  // What the worker's body threw, kept by FormDestroy before the worker is freed.
  std::exception_ptr FatalAtDestroy;

  static std::string Injected(TCallPoint point, TThrowSide side);

 private:
  void FormCreate();
  void FormDestroy();

  void DoOnCountAction(TCountThread* Sender, TCountAction ACountAction);
  void DoOnNeedANum(TCountThread* Sender);
  void DoOnCountResult(TCountThread* Sender);
  void DoOnStop(TCountThread* Sender);
  void OnThreadMsg(const std::string& AMsg);
  // Throws if armed for point on side; the first time only.
  void injectAt(TCallPoint point, TThrowSide side);

  tolvane::TThreadPtr<TCountThread> FCountThread;
  std::atomic<std::int32_t> FCurRow{0};
  // Written before Start and read by the worker after it sees AllowedCount.
  TCallPoint FPoint = TCallPoint::caNeedANum;
  TThrowSide FSide = TThrowSide::WorkerThread;
  bool FArmed = false;
  std::atomic<bool> FFired{false};
  // UI thread only.
  const std::vector<std::string> FNums{"", "3", "4"};
  std::vector<std::string> FSums{"", "", ""};
  bool FDone = false;
};

}  // namespace faultforms
