/*
 * The end of the procedure list while a thread still hands over procedures: the UI
 * thread serves batches as it is woken and, at any moment, stops serving and drops
 * what is pending; the thread goes on calling Synchronize and Queue.
 *
 * The program never gets here (its window waits for the worker before the drop, see
 * handover.pml), but the thread layer promises it to any owner: a form whose OnDestroy
 * does not wait, or a thread tied to no form.
 *
 * Mirrors:
 *   platform/threads/ProcedureList.cpp  (ProcedureList.pml)
 *   platform/forms/TWake.cpp            TWakeReceiver::serve (one wake, one batch)
 *   platform/forms/TApplication.cpp     Shutdown and FreeForm (OnDestroy, then DropPending)
 *
 * Abstractions: the caller makes CALLS hand-overs, each synchronous or queued; each
 * procedure carries its number, so the order in which they run is checked. The wake
 * hook is a count of wake events; the wake's own mutex is left out. Left out:
 * Resume (serving again after the drop), and what follows the drop in Shutdown.
 */

#define LIST_CAP 4
#define CALLS 3

mtype = { procNumbered };

byte wakes;    /* wake events posted and not yet delivered */
byte lastRun;  /* number of the last procedure run */

inline wakeUIThread() {
  wakes++
}

inline runProc(kind, arg) {
  assert(arg == lastRun + 1);  /* in hand-over order, none lost */
  lastRun = arg
}

#include "ProcedureList.pml"

/* A thread other than the UI thread that hands over CALLS procedures */
active proctype Caller() {
  bool wasEmpty, syncError;
  byte call = 1;

  do
  :: call <= CALLS ->
     if
     :: Synchronize(procNumbered, call)
     :: Queue(procNumbered, call)
     fi;
     call++;
     if
     :: syncError -> break  /* ESynchronizeError leaves the thread's body */
     :: else
     fi
  :: else -> break
  od
}

/* The UI thread: the event loop, then the end */
active proctype UIThread() {
  mtype bkind;
  byte barg;
  bool bsync;
  chan batch = [LIST_CAP] of { mtype, byte, bool };

  do
  :: wakes > 0 -> wakes--; CheckSynchronize()
  :: break  /* the loop ends without waiting for the caller */
  od;
  DropPending()
}
