#include "PeerCountThread.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

void PeerCountThread::run() {
  // The same pacing as the program's worker, so that the runs compare the thread layers
  // and not the kernel's timer slack (Linux's; Windows has none to set).
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  while (!isInterruptionRequested()) {
    if (allowedCount) {
      num = 0;
      onCountAction(this, Action::needNumber);
      if (num > 0) {
        onMsg(QStringLiteral("N:%1").arg(num));
        sum = 0;
        for (int i = 1; i <= num; ++i) {
          sum += i;
          msleep(5);
        }
        onMsg(QStringLiteral("N的累加和为:%1").arg(sum));
        onCountAction(this, Action::countResult);
      }
    }
    msleep(10);
  }
  onMsg(QStringLiteral("线程马上结束"));
  onCountAction(this, Action::stop);
}
