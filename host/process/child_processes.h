#pragma once
// Work done in child processes, a few at a time, that leaves nothing behind:
// a stop signal (SIGINT, SIGTERM) starts no further child and passes the
// signal on to the running ones, a second signal or a child that has not
// ended within a grace period gets SIGKILL, and a fork the system refuses
// (a process limit, memory) stops the started ones the same way. Every
// child is reaped before runChildren returns or throws.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qsim {

struct ChildOutcome {
  int code = -1;       // its exit code, 128 + the signal for a child a signal ended
  int signal = 0;      // the signal that ended it; 0: it exited
  std::string errors;  // what it wrote on standard error, at most kKeptErrors bytes
};

struct ChildrenEnd {
  int stopSignal = 0;     // the stop signal that ended the work early; 0: none
  std::string failure;    // why a child could not be started ("cannot start a run: ...")
  std::size_t started = 0;
  std::size_t finished = 0;  // children that ended by themselves, not stopped
  bool complete() const { return stopSignal == 0 && failure.empty(); }
};

// Standard error of a child, read through a pipe rather than a file: a
// child that failed on a full disk could not write its reason to one.
constexpr std::size_t kKeptErrors = 1 << 20;

// Runs work(k) for k = 0 .. count-1, each in a child process, `jobs` at a
// time; the child's standard output goes to /dev/null, its exit code is
// work's return value. done(k, outcome) is called in the parent as each
// child ends by itself. Children get SIGTERM when the parent dies (Linux).
// The environment variable QUORVEL_SIM_MAX_FORKS=N makes every fork after
// the N-th fail with EAGAIN: a process limit that also holds for root, for
// the tests.
ChildrenEnd runChildren(std::size_t count, int jobs, const std::function<int(std::size_t k)>& work,
                        const std::function<void(std::size_t k, const ChildOutcome& outcome)>& done,
                        const std::function<void(std::size_t running)>& progress);

}  // namespace qsim
