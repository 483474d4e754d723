#pragma once
// SIGINT and SIGTERM as a request to stop: the handler only records the
// signal, and every long loop (the solver's steps, the CSV's grid rows,
// Fourier, a sweep's scheduling and merging) polls stopRequested() and ends
// its work there, so that outputs are completed or removed and the process
// ends with 128 + the signal's number.
#include <string>

namespace qsim {

// Installs the handler for SIGINT and SIGTERM, without SA_RESTART: a
// blocking call (waitpid, pselect) returns EINTR and its loop sees the flag.
// A repeated signal counts again and does nothing else: the first one is
// already being acted on, and a sweep kills its runs outright on the second.
void catchStopSignals();

// The first stop signal received, 0 while none was.
int stopSignal();
bool stopRequested();
// How many stop signals were received.
int stopSignalCount();

// SIGTERM when the process that started this one ends, however it ends
// (Linux; elsewhere nothing): a worker that is killed leaves no run behind.
void stopWithParent();

// "SIGINT", "SIGTERM", else the system's description of the signal.
std::string signalName(int signal);

// Forgets received signals: a sweep's run, a fresh process, starts unstopped.
void clearStopSignals();

}  // namespace qsim
