/*
 * Records SIGINT and SIGTERM in two flags that only the handler writes: the first signal's number
 * and a running count. catchStopSignals installs the handler, the getters read the flags, and
 * clearStopSignals resets both for a new process.
 */
#include "process/stop_signal.h"

#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <csignal>
#include <cstring>

namespace qsim {

namespace {

volatile std::sig_atomic_t firstSignal = 0;
volatile std::sig_atomic_t signalCount = 0;

void onStopSignal(int signal) {
  // Only the first signal is kept, so a SIGTERM after SIGINT still reports SIGINT, while each
  // signal raises the count.
  if (firstSignal == 0) firstSignal = signal;
  signalCount = signalCount + 1;
}

}  // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() { return firstSignal; }

bool stopRequested() { return firstSignal != 0; }

int stopSignalCount() { return signalCount; }

void stopWithParent() {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the call: this process is then an
  // orphan, adopted by init.
  if (::getppid() == 1) ::raise(SIGTERM);
#endif
}

std::string signalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  const char* text = strsignal(signal);
  // The number is the fallback when strsignal gives no text.
  return text != nullptr ? text : "signal " + std::to_string(signal);
}

void clearStopSignals() {
  // Both flags return to their unstopped state, so stopRequested is false and stopSignalCount is 0
  // until a new signal arrives.
  firstSignal = 0;
  signalCount = 0;
}

}  // namespace qsim
