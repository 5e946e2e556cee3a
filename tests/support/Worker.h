#pragma once

#include <functional>
#include <utility>

#include "threads/ProcedureList.h"
#include "threads/TThread.h"

namespace testsupport {

// The one procedure list; the thread running the tests is its UI thread.
inline tolvane::TProcedureList& list() {
  return tolvane::TProcedureList::Instance();
}

// Runs body on a thread of its own, handing it the thread object (for Terminated).
class Worker : public tolvane::TThread {
 public:
  explicit Worker(std::function<void(Worker&)> body) : body_(std::move(body)) {}

 private:
  void Execute() override { body_(*this); }
  std::function<void(Worker&)> body_;
};

inline tolvane::TThreadPtr<Worker> startWorker(std::function<void(Worker&)> body) {
  return tolvane::TThread::Create<Worker>(std::move(body));
}

inline tolvane::TThreadPtr<Worker> startWorker(std::function<void()> body) {
  return startWorker([body = std::move(body)](Worker&) { body(); });
}

}  // namespace testsupport
