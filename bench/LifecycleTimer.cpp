// lifecycle_timer [--hold] [--exit-bound MS] PROGRAM [ARG...]
// Times an X program's life as a user sees it: from the fork to the MapNotify of its
// first top-level window, its peak resident memory (VmHWM) while the window is up, and
// from a WM_DELETE_WINDOW message (a window manager's close button) to the process's exit.
// Prints one JSON line at the end: the exit status (-1 if none), the signal that ended the
// program (0 if none), and whether it hung. A program that has not exited MS milliseconds
// after the close (default 30000) is killed and reported as hung.
// --hold prints {"window": ID, "start_ms": ...} once the window is mapped and sends the
// close only when a line arrives on standard input, so the caller can act on the window
// (click it, look at it) first.
// No window manager may run: the client's own window is then the one mapped on the root.

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long vmHwmKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Waits for the next MapNotify of a top-level window that is not override-redirect.
bool waitForMap(Display* dpy, Window root, Window& mapped, double boundMs) {
  const Clock::time_point start = Clock::now();
  const int fd = ConnectionNumber(dpy);
  while (msSince(start) < boundMs) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && ev.xmap.event == root && !ev.xmap.override_redirect) {
        mapped = ev.xmap.window;
        return true;
      }
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, 100000};
    select(fd + 1, &fds, nullptr, nullptr, &tv);
  }
  return false;
}

// SIGCHLD is blocked from before the fork, so the child's end is never missed; returns
// false if the child is still running after boundMs.
bool waitForExit(pid_t pid, const sigset_t& sigchld, double boundMs, int& status) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    const double left = boundMs - msSince(start);
    if (left <= 0) return false;
    const auto leftNs = static_cast<long long>(left * 1e6);
    const timespec timeout{static_cast<time_t>(leftNs / 1000000000LL),
                           static_cast<long>(leftNs % 1000000000LL)};
    if (sigtimedwait(&sigchld, nullptr, &timeout) < 0 && errno != EAGAIN && errno != EINTR) {
      std::perror("lifecycle_timer: sigtimedwait");
      return false;
    }
  }
}

void sendClose(Display* dpy, Window window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  XFlush(dpy);
}

int usage() {
  std::fprintf(stderr, "usage: lifecycle_timer [--hold] [--exit-bound MS] PROGRAM [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool hold = false;
  double exitBoundMs = 30000;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--hold") == 0) {
      hold = true;
    } else if (std::strcmp(argv[first], "--exit-bound") == 0 && first + 1 < argc) {
      exitBoundMs = std::atof(argv[++first]);
    } else {
      return usage();
    }
  }
  if (first >= argc || exitBoundMs <= 0) return usage();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "lifecycle_timer: cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);

  sigset_t sigchld;
  sigemptyset(&sigchld);
  sigaddset(&sigchld, SIGCHLD);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &sigchld, &previous);

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(ConnectionNumber(dpy));
    execvp(argv[first], argv + first);
    std::perror("lifecycle_timer: exec");
    _exit(127);
  }
  Window window = 0;
  if (!waitForMap(dpy, root, window, 30000)) {
    std::fprintf(stderr, "lifecycle_timer: no window within 30 s\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  const double startMs = msSince(start);

  if (hold) {
    std::printf("{\"window\": %lu, \"start_ms\": %.3f}\n", window, startMs);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  } else {
    // Let the first paint and the fonts settle before reading memory and closing.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  const long hwm = vmHwmKb(pid);

  const Clock::time_point closed = Clock::now();
  sendClose(dpy, window);
  int status = 0;
  const bool exited = waitForExit(pid, sigchld, exitBoundMs, status);
  const double closeMs = msSince(closed);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  XCloseDisplay(dpy);

  const int code = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const int termSignal = exited && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::printf(
      "{\"start_ms\": %.3f, \"close_ms\": %.3f, \"hwm_kb\": %ld, \"status\": %d, "
      "\"signal\": %d, \"hung\": %s}\n",
      startMs, closeMs, hwm, code, termSignal, exited ? "false" : "true");
  return exited && code == 0 ? 0 : 1;
}
