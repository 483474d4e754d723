#pragma once
// A check run apart from the checker, so that a plug-in that crashes,
// aborts or hangs fails its check instead of ending the checker. On POSIX
// systems the work runs in a child process (fork) that the checker waits
// for with a time limit and kills when it is over; what the work returns
// comes back through a pipe. On Windows the work runs in this process,
// without a time limit: a crash or a hang there ends the checker.
#include <functional>
#include <string>

namespace quorvel::check {

struct Isolated {
  bool completed = false;  // the work returned, and `text` is what it returned
  std::string text;
  std::string failure;  // otherwise how it ended: a signal, the time limit, an exit
};

// Runs `work`, allowing it `seconds` of wall time. A failure names what the
// work last set with noteActivity.
Isolated runIsolated(const std::function<std::string()>& work, int seconds);

// What the work is doing now, such as the plug-in call it makes (at most 63
// characters are kept). Cheap enough for every call: on POSIX systems it
// goes to memory shared with the checker, on Windows nowhere.
void noteActivity(const char* what);

}  // namespace quorvel::check
