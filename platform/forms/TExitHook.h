#pragma once

namespace tolvane::detail {

// Runs handler(status) when the process calls exit(status), before static destructors
// and before the handlers registered earlier. UI thread; once per process. Where exit's
// status cannot be known (the portable fallback), handler gets EXIT_FAILURE.
void OnExit(void (*handler)(int status));

}  // namespace tolvane::detail
