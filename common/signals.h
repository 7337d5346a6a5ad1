#pragma once
// Process-wide stop and reload requests. The signal handler and other threads set them;
// the main loop of each service polls them every 100 ms.

#include <atomic>

// 1 after SIGHUP (or another reload request); the main loop clears it when it reloads.
extern std::atomic<int> reloadRequested;
// 1 after SIGINT or SIGTERM (or a fatal error of a server thread); never cleared.
extern std::atomic<int> stopRequested;
// 1 when the process should end with exit code 1.
extern std::atomic<int> exitWithErrors;
// The number of the last signal that requested a stop (SIGINT or SIGTERM), 0 when the
// stop did not come from a signal.
extern std::atomic<int> stopSignal;

// SIGHUP sets reloadRequested. SIGINT and SIGTERM reset SIGINT to its default action (a
// second SIGINT ends the process at once) and set stopRequested. Other signals are
// ignored. Async-signal-safe: it only stores to lock-free atomics.
void handleSignal(int sig);

// Installs handleSignal for SIGINT, SIGHUP and SIGTERM with signal() (the handler stays
// installed, interrupted system calls restart). Returns false when one of the
// installations fails.
bool installSignalHandlers();
