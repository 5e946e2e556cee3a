#pragma once

namespace testsupport {

// The request to end the session that this system delivers to a running program: POSIX
// raises SIGTERM; Windows runs the console's handler for Ctrl+C on a thread of its own,
// as the system does (Wine has no console events for a test without a terminal).
void raiseSessionSignal();

// Whether whoever started the test made the process ignore it (an inherited SIG_IGN).
bool sessionSignalIgnored();

}  // namespace testsupport
