// --trace on Windows, until its writer is ported: refused in one line.
#include <cstdio>

#include "CommandLine.h"
#include "TraceOption.h"

bool TraceOption(const std::string&) {
  std::fprintf(stderr, "%s: --trace is not available on Windows yet\n", kProgramName);
  return false;
}

void TraceStart() {}

int TraceFinish() {
  return 0;
}

void TraceEndEarly() {}

void TraceDiscard() {}
