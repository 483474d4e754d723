/*
 * Runs one piece of check work in a forked child on POSIX, and on Windows simply calls it in this
 * process. The child writes the work's text, followed by kEnd, into a pipe. The parent reads that
 * pipe until end of file or the deadline, kills the child on timeout, and reaps it with waitpid.
 * It then sorts the ending into a timeout, a signal, a nonzero exit status, a missing end byte or
 * a completed run. An anonymous shared page holds the last activity note, so a failure can name
 * what the child was doing when it ended.
 */
#include "isolation.h"

#if !defined(_WIN32)
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#endif

namespace quorvel::check {

#if defined(_WIN32)

// Here `seconds` is ignored and no failure text is ever set, so every result that returns is
// completed.
Isolated runIsolated(const std::function<std::string()>& work, int) { return {true, work(), ""}; }

void noteActivity(const char*) {}

#else

namespace {

// The work's text ends with this byte, so that a plug-in that calls exit()
// halfway is not taken for a completed check.
constexpr char kEnd = '\0';

// Listed signals get their macro name, and any other number reads as "signal N", for example
// "signal 40".
std::string signalName(int signal) {
  static const std::pair<int, const char*> kNames[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
                                                       {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},   {SIGKILL, "SIGKILL"},
                                                       {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"}, {SIGALRM, "SIGALRM"}};
  for (const auto& [number, name] : kNames)
    if (number == signal) return name;
  return "signal " + std::to_string(signal);
}

// The activity note, in a page shared by the checker and its children.
constexpr std::size_t kNoteBytes = 64;
// The page is mapped once, on first use. The first runIsolated call maps it before its fork, so
// with MAP_SHARED parent and children see the same bytes. If mmap fails this returns null and
// every note is dropped.
char* sharedNote() {
  static char* note = [] {
    void* page = mmap(nullptr, kNoteBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<char*>(page);
  }();
  return note;
}

// write may write only part of the text, so this loops. EINTR retries, and any other error gives
// up quietly, which leaves the parent without the end byte.
void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// At most 63 bytes are copied and the last byte is always forced to NUL, so a longer note is cut
// to 63 characters.
void noteActivity(const char* what) {
  if (char* note = sharedNote()) {
    std::strncpy(note, what, kNoteBytes - 1);
    note[kNoteBytes - 1] = '\0';
  }
}

Isolated runIsolated(const std::function<std::string()>& work, int seconds) {
  // Clearing the note first keeps the previous check's activity out of this check's failure text.
  noteActivity("");
  int fds[2];
  if (pipe(fds) != 0) return {false, "", std::string("cannot create a pipe: ") + std::strerror(errno)};
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {false, "", std::string("cannot start a child process: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    close(fds[0]);
    // A crash inside work() means nothing, or only part of the text, reaches the pipe, and in
    // either case the text lacks kEnd.
    writeAll(fds[1], work() + kEnd);
    std::fflush(nullptr);
    // _exit keeps the child from running the checker's atexit handlers and static destructors.
    _exit(0);
  }
  // The parent must close its write end, or read would never return 0 when the child ends, and the
  // loop would run until the deadline.
  close(fds[1]);

  Isolated result;
  std::string received;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Each poll waits at most the time left, capped at 1000000 ms. A poll timeout or EINTR loops
    // back and recomputes the time left.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its end: it ended
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Only a timed-out child is killed; otherwise waitpid blocks until the child ends.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The order matters. A timeout is reported instead of the SIGKILL it caused, and exit status 0
  // still fails without kEnd, for example when a plug-in calls exit(0) halfway.
  if (timedOut) {
    result.failure = "did not finish within " + std::to_string(seconds) + " s (--time-limit)";
  } else if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    result.failure = "crashed with " + signalName(signal) + " (" + strsignal(signal) + ")";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.failure = "the process exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (received.empty() || received.back() != kEnd) {
    result.failure = "the process exited before the check was done";
  } else {
    received.pop_back();
    result.completed = true;
    result.text = std::move(received);
  }
  const char* note = sharedNote();
  // The note is appended only to failures, giving text such as "crashed with SIGSEGV (...) in X"
  // when the child last noted X.
  if (!result.completed && note != nullptr && note[0] != '\0') result.failure += " in " + std::string(note);
  return result;
}

#endif

}  // namespace quorvel::check
