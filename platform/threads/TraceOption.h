#pragma once

#include <string>

namespace tolvane {

// The program's --trace FILE option. UI thread only, from main.

// Opens FILE for writing (an existing file is replaced) and starts recording; names the
// calling thread "UI thread". Returns false after a one-line report on standard error.
bool TraceOption(const std::string& fileName);

// Stops recording and writes the trace to the file opened by TraceOption. Returns the
// exit status: 0, or 1 after a one-line report. 0 at once when nothing is recorded.
int TraceFinish();

}  // namespace tolvane
