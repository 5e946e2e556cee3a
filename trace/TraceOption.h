#pragma once

#include <string>

// The program's --trace FILE option: the trace is written as the program runs, into a
// temporary file that takes FILE's place once the trace is complete, or straight into
// FILE when it is no regular file (a FIFO, a terminal, /dev/full); TraceFile.h says how.
//
// UI thread, from main, in this order: TraceOption, then TraceStart, then one of
// TraceFinish, TraceEndEarly or TraceDiscard. Each does nothing when TraceOption was not
// called or did not succeed.

// Checks FILE (its bytes as given) by creating what the trace is written into, so that an
// unwritable FILE is reported before the window opens. Returns false after a one-line
// report on standard error. Nothing is recorded yet.
bool TraceOption(const std::string& fileName);

// Starts recording, and the thread that writes as it goes; names the calling thread
// "UI thread". Throws, with a message that names what failed, when the recorder's memory
// or the writer's thread cannot be had. For tests only, in the environment:
// TOLVANE_TRACE_SLOTS=N shrinks the buffer to the first N events and a ring of N, and
// TOLVANE_TRACE_WRITE_DELAY_MS=N makes each write N ms slower, as on a slow disk.
void TraceStart();

// After the window has gone: stops recording, writes the rest and puts FILE in place.
// Returns the exit status: 0, or 1 after a one-line report (the trace could not be
// written, or a termination signal came while a write waited for a reader; a trace
// written in full is kept whatever comes after). A line also says when events are
// missing from the middle because the writing fell behind, and when they were recorded.
int TraceFinish();

// The run ended early (the display went away, the window could not start): writes what
// was recorded up to now as a complete trace, puts it in place and says so; before the
// writer started, leaves FILE as it was and says that no trace was written. Any thread;
// the first of the three endings wins.
void TraceEndEarly();

// Nothing was recorded (the display could not be opened): removes the temporary file,
// so that an existing FILE stays as it was.
void TraceDiscard();
