#include "process/child_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "process/stop_signal.h"

namespace qsim {

namespace {

using Clock = std::chrono::steady_clock;

// A child that has not ended this long after SIGTERM gets SIGKILL. Runs
// poll the stop flag at every accepted step, so this only catches one
// stuck in a single long call.
constexpr auto kGrace = std::chrono::seconds(5);

void onChildEnded(int) {}

// SIGINT, SIGTERM and SIGCHLD are blocked except inside pselect, so that a
// signal arriving between a check of the flags and the wait still ends the
// wait. Restores the mask and SIGCHLD's action on every way out.
class WatchedSignals {
 public:
  WatchedSignals() {
    sigemptyset(&watched_);
    sigaddset(&watched_, SIGINT);
    sigaddset(&watched_, SIGTERM);
    sigaddset(&watched_, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched_, &previous_);
    // SIGCHLD's default action discards it, and would not end pselect.
    struct sigaction action {};
    action.sa_handler = onChildEnded;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, &previousChild_);
    waiting_ = previous_;
    sigdelset(&waiting_, SIGINT);
    sigdelset(&waiting_, SIGTERM);
    sigdelset(&waiting_, SIGCHLD);
  }
  ~WatchedSignals() { restore(); }
  WatchedSignals(const WatchedSignals&) = delete;
  WatchedSignals& operator=(const WatchedSignals&) = delete;

  // In the child: the signals as they were before the sweep.
  void restore() {
    sigaction(SIGCHLD, &previousChild_, nullptr);
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  const sigset_t* waiting() const { return &waiting_; }

 private:
  sigset_t watched_{}, previous_{}, waiting_{};
  struct sigaction previousChild_ {};
};

struct Child {
  std::size_t k = 0;
  int errors = -1;  // read end of its standard error; -1 once closed
  ChildOutcome outcome;
};

// The running children; the destructor kills and reaps those left when
// runChildren ends by an exception.
class Children {
 public:
  ~Children() {
    signalAll(SIGKILL);
    for (auto& [pid, child] : running_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      closeErrors(child);
    }
  }

  std::map<pid_t, Child>& running() { return running_; }

  void signalAll(int signal) {
    for (const auto& entry : running_) ::kill(entry.first, signal);
  }

  // Appends what the child wrote; false at the end of its output.
  static bool read(Child& child) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(child.errors, buffer, sizeof buffer);
      if (got > 0) {
        const std::size_t room = kKeptErrors - std::min(kKeptErrors, child.outcome.errors.size());
        child.outcome.errors.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && errno == EAGAIN;
    }
  }

  static void closeErrors(Child& child) {
    if (child.errors >= 0) ::close(child.errors);
    child.errors = -1;
  }

 private:
  std::map<pid_t, Child> running_;
};

[[noreturn]] void childSide(int errorsWrite, pid_t parent, WatchedSignals& signals,
                            const std::function<int(std::size_t)>& work, std::size_t k) {
  clearStopSignals();
#ifdef __linux__
  // The parent's death (SIGKILL, a crash) stops the run as a signal would.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(128 + SIGTERM);
#else
  (void)parent;
#endif
  const int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
  ::dup2(errorsWrite, STDERR_FILENO);
  signals.restore();
  int code = 3;
  try {
    code = work(k);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel-sim: %s\n", error.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: no destructors of the parent's objects, no second flush of its
  // buffers.
  ::_exit(code);
}

long forkLimit() {
  const char* text = std::getenv("QUORVEL_SIM_MAX_FORKS");
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  const long limit = std::strtol(text, &end, 10);
  return *end == '\0' && limit >= 0 ? limit : -1;
}

}  // namespace

ChildrenEnd runChildren(std::size_t count, int jobs, const std::function<int(std::size_t k)>& work,
                        const std::function<void(std::size_t k, const ChildOutcome& outcome)>& done,
                        const std::function<void(std::size_t running)>& progress) {
  ChildrenEnd end;
  const long limit = forkLimit();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  WatchedSignals signals;
  Children children;
  auto& running = children.running();
  bool stopping = false, killed = false;
  Clock::time_point deadline{};
  auto stopAll = [&] {
    stopping = true;
    children.signalAll(SIGTERM);
    deadline = Clock::now() + kGrace;
  };

  for (;;) {
    // Reap every child that has ended; its output is all in the pipe.
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      const auto found = running.find(pid);
      if (found == running.end()) continue;
      Child& child = found->second;
      Children::read(child);
      Children::closeErrors(child);
      child.outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      child.outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + child.outcome.signal;
      if (!stopping) {
        ++end.finished;
        done(child.k, child.outcome);
      }
      running.erase(found);
    }

    if (!stopping && stopRequested()) {
      end.stopSignal = stopSignal();
      stopAll();
    }
    while (!stopping && end.started < count && running.size() < static_cast<std::size_t>(jobs)) {
      int pipeEnds[2];
      int refused = 0;
      if (limit >= 0 && end.started >= static_cast<std::size_t>(limit)) {
        refused = EAGAIN;
      } else if (::pipe(pipeEnds) != 0) {
        refused = errno;
      }
      pid_t child = -1;
      if (refused == 0) {
        child = ::fork();
        if (child < 0) {
          refused = errno;
          ::close(pipeEnds[0]);
          ::close(pipeEnds[1]);
        }
      }
      if (refused != 0) {
        end.failure = std::string("cannot start a run: ") + std::strerror(refused);
        stopAll();
        break;
      }
      if (child == 0) {
        ::close(pipeEnds[0]);
        childSide(pipeEnds[1], parent, signals, work, end.started);
      }
      ::close(pipeEnds[1]);
      ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
      running[child] = Child{end.started++, pipeEnds[0], {}};
    }
    if (running.empty() && (stopping || end.started == count)) break;
    if (stopping && !killed && (stopSignalCount() >= 2 || Clock::now() >= deadline)) {
      children.signalAll(SIGKILL);
      killed = true;
    }
    if (progress && !stopping) progress(running.size());

    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (auto& entry : running)
      if (entry.second.errors >= 0 && entry.second.errors < FD_SETSIZE) {
        FD_SET(entry.second.errors, &readable);
        highest = std::max(highest, entry.second.errors);
      }
    // While stopping, wake up to keep the grace period.
    timespec tick{0, 100'000'000};
    const int ready = ::pselect(highest + 1, &readable, nullptr, nullptr, stopping ? &tick : nullptr,
                                signals.waiting());
    if (ready > 0)
      for (auto& entry : running)
        if (entry.second.errors >= 0 && FD_ISSET(entry.second.errors, &readable) && !Children::read(entry.second))
          Children::closeErrors(entry.second);
  }
  return end;
}

}  // namespace qsim
