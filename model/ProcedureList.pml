/*
 * The UI thread's procedure list, shared by the models.
 *
 * Mirrors platform/threads/ProcedureList.cpp: Synchronize, Queue, handOver,
 * CheckSynchronize, runBatch, ServeUntil, NotifyAll, DropPending.
 *
 * A model that includes this file first defines
 *   runProc(kind, arg)  what a procedure does on the UI thread,
 *   wakeUIThread()      the wake hook,
 * declares `bool wasEmpty, syncError` in every thread that hands over, and
 * `mtype bkind; byte barg; bool bsync; chan batch = [LIST_CAP] of { mtype, byte, bool }`
 * in the UI thread.
 *
 * Abstractions:
 *  - One caller of Synchronize at a time (only the worker calls it), so one Waiter,
 *    reused by each call; the code has one per call, in the caller's frame. waiterRefs
 *    is 1 while the caller is in Synchronize, so the UI thread can be checked never to
 *    touch a waiter that is gone: release's last touch is setting done. The wake after it
 *    (the flag's sleeper) is the futex's queue, which the kernel keeps by address: a late
 *    one is a spurious wake of the next call's wait, which looks at done again.
 *  - A condition variable is a flag "a thread sleeps here": wait releases the lock and
 *    sleeps in one step, as std::condition_variable does; notify clears the flag; the
 *    woken thread takes the lock again before it looks at its predicate. Spurious
 *    wake-ups are left out: they could only rescue a waiter, and without them a lost
 *    notification shows as a deadlock.
 *  - std::atomic<bool>::wait is the same flag without a lock: it checks the value and
 *    sleeps in one step (the futex compares the value), and looks again once woken.
 *  - Procedures never throw: none of the program's do. So the exception hand-back and
 *    the queued-exception handler are left out.
 *  - The spare batch vector only saves allocations; it is not modelled.
 *  - Synchronize and Queue called on the UI thread itself run inline; the models never
 *    do that (the program never does), so that branch is left out.
 *  - Nested serving (a procedure that serves the list again) is left out: the program
 *    never nests, so a batch is always run to its end before the list is served again
 *    or dropped.
 *  - DropPending destroys each dropped procedure before it releases its waiting caller.
 *    The dropped entries wait in the UI thread's batch (empty then, as nothing nests)
 *    rather than in a list of their own.
 */

#ifndef LIST_CAP
#define LIST_CAP 4
#endif

/* pending_: each entry is a procedure, its argument, and whether a caller waits on it */
chan pending_ = [LIST_CAP] of { mtype, byte, bool };
#ifdef TWO_LISTS
/* The fault: synchronous procedures in a list of their own, served first. */
chan pendingSync = [LIST_CAP] of { mtype, byte, bool };
#define PENDING_LEN (len(pending_) + len(pendingSync))
#else
#define PENDING_LEN len(pending_)
#endif

bool serving_ = true;
byte mutex_ = 0;  /* 0 when free, else the owner's _pid + 1 */
bool uiWake_;     /* the UI thread sleeps on it, in ServeUntil */

/* A caller blocked in Synchronize; asleep is true while it sleeps in done.wait */
typedef Waiter {
  bool asleep;
  bool done;
  bool error;
};
Waiter waiter;
byte waiterRefs;  /* ghost: 1 while its caller is in Synchronize; at 0 it is gone */

bool waiterProcAlive;  /* the waiting caller's procedure and its captures still exist */
bool waiterProcRan;    /* ghost: that procedure ran */

bool dropped;          /* ghost: DropPending has run */

inline lock() {
  atomic { mutex_ == 0 -> mutex_ = _pid + 1 }
}

inline unlock() {
  assert(mutex_ == _pid + 1);  /* owner */
  mutex_ = 0
}

/* cv.wait(lock): releases the lock and sleeps in one step; once notified, takes the lock
   again. `sleeps` is the condition variable: true while a thread sleeps on it. */
inline cvWait(sleeps) {
  atomic { sleeps = true; unlock() };
  atomic { !sleeps && mutex_ == 0 -> mutex_ = _pid + 1 }
}

inline notify(sleeps) {
  sleeps = false
}

/* flag.wait(false): returns once flag is set; no lock */
inline atomicWait(flag, sleeper) {
  do
  :: flag -> break
  :: atomic { !flag -> sleeper = true };
     !sleeper
  od
}

/* TProcedureList::handOver: called with the lock held, returns with it released. */
inline handOver(kind, arg, sync) {
  wasEmpty = (PENDING_LEN == 0);
#ifdef TWO_LISTS
  if
  :: sync -> pendingSync!kind, arg, sync
  :: else -> pending_!kind, arg, sync
  fi;
#else
  pending_!kind, arg, sync;
#endif
  if
  :: wasEmpty -> notify(uiWake_)
  :: else
  fi;
  unlock();
  if
  :: wasEmpty -> wakeUIThread()
  :: else
  fi
}

/* TProcedureList::Synchronize, from a thread other than the UI thread. */
inline Synchronize(kind, arg) {
  /* Waiter waiter; in the caller's frame */
  waiter.done = false;
  waiter.error = false;
  waiterRefs++;
  waiterProcRan = false;
  lock();
  if
  :: !serving_ ->
     unlock();
     syncError = true  /* throws ESynchronizeError */
  :: else ->
     waiterProcAlive = true;
     handOver(kind, arg, true);
     atomicWait(waiter.done, waiter.asleep);
     assert(!waiterProcAlive);              /* captures gone before the caller resumes */
     assert(waiterProcRan != waiter.error);  /* ran, or released with the error */
     syncError = waiter.error
  fi;
  waiterRefs--
}

/* TProcedureList::Queue, from a thread other than the UI thread. */
inline Queue(kind, arg) {
  lock();
  if
  :: !serving_ -> unlock()  /* destroyed unrun */
  :: else -> handOver(kind, arg, false)
  fi
}

/* Moves every pending entry to the UI thread's batch, in one step (a swap). */
inline takePending() {
  atomic {
#ifdef TWO_LISTS
    do
    :: len(pendingSync) > 0 -> pendingSync?bkind, barg, bsync; batch!bkind, barg, bsync
    :: else -> break
    od;
#endif
    do
    :: len(pending_) > 0 -> pending_?bkind, barg, bsync; batch!bkind, barg, bsync
    :: else -> break
    od
  }
}

/* TProcedureList::release: without the lock; once done is set the caller may leave. */
inline release(err) {
  assert(waiterRefs > 0);  /* alive */
  waiter.error = err;
  assert(waiterRefs > 0);  /* alive */
  waiter.done = true;
#ifdef WAKE_THROUGH_WAITER
  /* the fault: a wake that goes through the waiter (an atomic's notify, a condition
     variable signalled after its unlock), which may be gone by now */
  assert(waiterRefs > 0);
#endif
  notify(waiter.asleep)  /* the futex wake: by address, not through the waiter */
}

/* TProcedureList::runBatch: called with the lock held, returns with it held. */
inline runBatch() {
  if
  :: PENDING_LEN == 0
  :: else ->
     takePending();
     unlock();
     do
     :: len(batch) > 0 ->
        batch?bkind, barg, bsync;
        assert(mutex_ != _pid + 1);  /* never run under the lock */
        assert(!dropped);           /* nothing runs after the drop */
        runProc(bkind, barg);
        if
        :: bsync ->
           waiterProcRan = true;
           waiterProcAlive = false;  /* entry.proc = nullptr */
           release(false)
        :: else
        fi
     :: else -> break
     od;
     lock()
  fi
}

/* TProcedureList::CheckSynchronize */
inline CheckSynchronize() {
  lock();
  runBatch();
  unlock()
}

/* TProcedureList::ServeUntil(done) */
inline ServeUntil(done) {
  lock();
  do
  :: true ->
     do
     :: PENDING_LEN > 0 || done -> break
     :: else -> cvWait(uiWake_)
     od;
     if
     :: PENDING_LEN == 0 -> break  /* done, and nothing left that a waiter needs */
     :: else -> runBatch()
     fi
  od;
  unlock()
}

/* TProcedureList::NotifyAll */
inline NotifyAll() {
  lock();
  notify(uiWake_);
  unlock()
}

/* One dropped entry, outside the lock: the procedure goes, then its caller is released. */
inline dropEntry() {
  if
  :: bsync ->
     waiterProcAlive = false;
#ifndef DROP_NO_RELEASE
     release(true);
#else
     skip;  /* the fault: the caller is never released */
#endif
  :: else
  fi
}

/* TProcedureList::DropPending; the batch is empty here, as nothing nests. */
inline DropPending() {
  lock();
  serving_ = false;
  dropped = true;
  takePending();  /* dropped.swap(pending_) */
  unlock();
  do
  :: len(batch) > 0 -> batch?bkind, barg, bsync; dropEntry()
  :: else -> break
  od
}
