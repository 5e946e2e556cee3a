/*
 * The hand-over between the window and its worker, as the program does it: the UI
 * thread, the worker, the user, and the one procedure list between them.
 *
 * Mirrors:
 *   worker/uCountThread.cpp          TCountThread::Execute, DoCount, DoMsg, DoCountAction
 *   ui/uFrmMain.cpp                  FormCreate, btnWorkClick, FormDestroy, DoOnNeedANum,
 *                                    DoOnCountResult, OnThreadMsg, ShowMsg
 *   platform/threads/TThread.cpp     run, Terminate, WaitFor, TThreadStopper
 *   platform/threads/ProcedureList.cpp   (ProcedureList.pml)
 *   platform/forms/TApplication.cpp  Initialize, Run, Shutdown
 *   platform/forms/TWake.cpp         TWakeReceiver::serve, wakeUIThread
 *   platform/forms/TForm.cpp         the close event: hide, then end the loop
 *
 * Abstractions:
 *  - Row r of the grid holds N = r; DoCount is one step (Sum = Num) and every Sleep is
 *    left out: the count touches nothing another thread sees.
 *  - The log is its last line only; a line is LINE_N(n), LINE_SUM(s) or LINE_END.
 *  - The grid's Sum column is one flag per row: written or empty.
 *  - Qt's event queue is one FIFO of wakes, clicks and the close. Qt delivers input and
 *    posted events in separate phases, but every poster may be delayed any amount before
 *    it posts, so the FIFO loses no order. A click reaches btnWorkClick only if the
 *    button is enabled when Qt delivers it, as Qt does; the user has at most CLICKS
 *    clicks in flight. Once the loop has ended nothing reads the queue again (Qt
 *    discards it with the application). A full queue would block the poster and show
 *    as a deadlock, so QT_CAP hides nothing.
 *  - The user clicks any number of times while the button is enabled, then closes the
 *    window once, at any moment after it is shown, or goes away without closing it.
 *  - Atomic loads and stores of FCurRow, AllowedCount, Terminated and finished_ are
 *    single steps; ++FCurRow is one read-modify-write, as std::atomic makes it.
 *
 * Left out: the grid's texts and StrToInt (row 0 is never read, checked below), a
 * thread that fails to start (Create throws, FormCreate never finishes), the joinMutex_
 * (the program's only waiter is the UI thread, which takes it only once the body has
 * ended; a second waiter is the schedule tests' two-waiters scenario), FreeForm and
 * ProcessMessages (tests only).
 */

#define LIST_CAP 4
#define QT_CAP 8
#define CLICKS 2  /* clicks in flight at once: a double click */

mtype = { procReadNum, procEnable, procWriteSum, procShowMsg, evWake, evClick, evClose };

#if defined(NO_RECHECK)
#define RECHECKED true  /* the fault: the deferred enable trusts the worker's check */
#elif defined(RECHECK_TOO_STRICT)
#define RECHECKED (FCurRow > 3)  /* the fault: the button never comes back */
#else
#define RECHECKED (FCurRow >= 3)
#endif

#define LINE_N(n) (n)
#define LINE_SUM(s) (3 + (s))
#define LINE_END 7

/* TCountThread and its TThread */
bool Terminated, AllowedCount;
bool finished_;
bool workerExited;  /* the std::thread has ended; join returns */
byte Num, Sum, Row;
byte sNum;          /* DoOnNeedANum's local, written by its procedure */

/* TFrmMain */
byte FCurRow;
bool btnEnabled = true;
bool sumCell[4];    /* cell (2, row) holds a sum */
byte lastLine;      /* memMsg's last line; 0 is its first, "memMsg" */
bool eventsConnected;
bool controlsGone;

/* TApplication and Qt */
chan qtEvents = [QT_CAP] of { mtype };
byte gWakeMutex;  /* 0 when free, else the owner's _pid + 1 */
bool gWakeOpen;   /* the eventfd is open: the wake receiver exists */
bool wakeReadable;  /* the eventfd's count is not zero */
bool shown;

/* the user, and the end of the program */
byte clicksInFlight;
bool closeRequested, programEnded;

/* wakeUIThread: writes the eventfd while it is open. The eventfd is a counter: writes
 * made before the UI thread reads it make one wake event, not one each. */
inline wakeUIThread() {
  atomic { gWakeMutex == 0 -> gWakeMutex = _pid + 1 };
  if
  :: gWakeOpen && !wakeReadable -> wakeReadable = true; qtEvents!evWake
  :: else
  fi;
  gWakeMutex = 0
}

/* TFrmMain::ShowMsg */
inline ShowMsg(line) {
  lastLine = line
}

/* The procedures handed to the UI thread, by what they do there */
inline runProc(kind, arg) {
  assert(!controlsGone);  /* no control touched after the window's controls went */
  if
  :: kind == procReadNum ->
     /* DoOnNeedANum: sNum = sgNums->Cells(1, FCurRow) */
     assert(FCurRow >= 1 && FCurRow <= 3);  /* a data row, never the header */
     sNum = FCurRow
  :: kind == procEnable ->
     /* DoOnNeedANum, no rows left: if (FCurRow >= 3) btnWork->Enabled = true */
     if
     :: RECHECKED ->
        assert(sumCell[1] && sumCell[2] && sumCell[3]);  /* enabled only when done */
        btnEnabled = true
     :: else
     fi
  :: kind == procWriteSum ->
     /* DoOnCountResult: sgNums->Cells(2, Sender->Row) = IntToStr(Sender->Sum) */
     assert(lastLine == LINE_SUM(Sum));  /* the sum's line is in the log first */
     assert(Sum == Row);                 /* beside its own N */
     sumCell[Row] = true
  :: kind == procShowMsg ->
     ShowMsg(arg)
  fi
}

#include "ProcedureList.pml"

/* TFrmMain::OnThreadMsg, through TCountThread::DoMsg */
inline DoMsg(line) {
  assert(eventsConnected);
  Queue(procShowMsg, line)
}

/* TFrmMain::DoOnNeedANum, through DoCountAction(caNeedANum) */
inline DoOnNeedANum() {
  assert(eventsConnected);
  if
  :: FCurRow >= 3 ->
     Synchronize(procEnable, 0)
  :: else ->
     FCurRow++;
     Synchronize(procReadNum, 0);
     if
     :: syncError -> goto bodyEnd  /* the exception leaves Execute */
     :: else
     fi;
     Num = sNum;  /* StrToInt */
     Row = FCurRow
  fi;
  if
  :: syncError -> goto bodyEnd
  :: else
  fi
}

/* TFrmMain::DoOnCountResult, through DoCountAction(caCountResult) */
inline DoOnCountResult() {
  assert(eventsConnected);
  Synchronize(procWriteSum, 0);
  if
  :: syncError -> goto bodyEnd
  :: else
  fi
}

/* TThread::run around TCountThread::Execute, on the worker's thread */
proctype CountThread() {
  bool wasEmpty, syncError;

  do
  :: Terminated -> break
  :: else ->
     if
     :: AllowedCount ->
        Num = 0;
        DoOnNeedANum();
        if
        :: Num > 0 ->
           DoMsg(LINE_N(Num));
           Sum = Num;  /* DoCount */
           DoMsg(LINE_SUM(Sum));
           DoOnCountResult()
        :: else
        fi
     :: else
     fi
     /* Sleep(10) */
  od;
  DoMsg(LINE_END);
  /* DoCountAction(caStop): DoOnStop does nothing */
bodyEnd:
  finished_ = true;
  NotifyAll();
  workerExited = true
}

/* TFrmMain::btnWorkClick */
inline btnWorkClick() {
  assert(!controlsGone);
  d_step {
    btnEnabled = false;
    sumCell[1] = false;
    sumCell[2] = false;
    sumCell[3] = false
  };
  FCurRow = 0;
  AllowedCount = true
}

/* TThread::WaitFor on the UI thread */
inline WaitFor() {
#ifndef WAITFOR_NO_SERVE
  ServeUntil(finished_);
#endif
  /* thread_.join() */
  workerExited
}

/* TFrmMain::FormDestroy */
inline FormDestroy() {
  Terminated = true;  /* Terminate */
  WaitFor();
  /* FCountThread.reset(): TThreadStopper asks and waits once more, then deletes */
  Terminated = true;
  WaitFor()
}

/* TWakeReceiver::serve: one wake runs one batch; after a batch that came soon after the
 * last, it may watch the list and run the next batch before the loop goes on. That batch
 * is an early delivery of its own wake, so one more pass stands for the whole watch. */
inline serveWake() {
  wakeReadable = false;  /* read before the batch is taken, so no wake is lost */
  CheckSynchronize();
  if
  :: CheckSynchronize()
  :: skip
  fi
}

/* The program's main thread: main, Application.Initialize, CreateForm, Run, Shutdown */
active proctype UIThread() {
  mtype ev, bkind;
  byte barg;
  bool bsync;
  chan batch = [LIST_CAP] of { mtype, byte, bool };

  gWakeOpen = true;  /* Initialize: createWake */
  /* CreateForm(FrmMain): FormCreate; Create starts the worker before its events are set */
  run CountThread();
  eventsConnected = true;

  /* Run: Show, then the loop until the main form closes */
  shown = true;
  do
  :: qtEvents?ev ->
     if
     :: ev == evWake -> serveWake()
     :: ev == evClick ->
        clicksInFlight--;
        if
        :: btnEnabled -> btnWorkClick()
        :: else  /* Qt delivers no click to a disabled button */
        fi
     :: ev == evClose -> break  /* closeEvent: hide, then quit the loop */
     fi
  od;
  shown = false;

  /* Shutdown: DoDestroy (OnDestroy while the controls exist), drop, then the forms go */
#ifdef CONTROLS_FIRST
  controlsGone = true;  /* the fault: the controls go before the worker is stopped */
#endif
  FormDestroy();
  DropPending();
  controlsGone = true;
  atomic { gWakeMutex == 0 -> gWakeMutex = _pid + 1 };
  gWakeOpen = false;
  gWakeMutex = 0;
  programEnded = true
}

active proctype User() {
  do
  :: atomic {
       shown && btnEnabled && clicksInFlight < CLICKS && len(qtEvents) < QT_CAP ->
       clicksInFlight++;
       qtEvents!evClick
     }
  :: atomic {
       shown && len(qtEvents) < QT_CAP ->
       closeRequested = true;
       qtEvents!evClose
     };
     break
  :: break  /* never closes (weak fairness must not force a close) */
  od
}

ltl closeEnds { [] (closeRequested -> <> programEnded) }
ltl runEnds { <> closeRequested || [] (!btnEnabled -> <> btnEnabled) }
