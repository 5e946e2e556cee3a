// window_probe PROGRAM [ARG...]
// Starts PROGRAM on the X display and prints one JSON line: the time from the fork to the
// MapNotify of its first top-level window, its peak resident memory (VmHWM) while the
// window is up, and the time from a WM_DELETE_WINDOW message (a window manager's close
// button) to the process's exit. No window manager may run: the client's own window is
// then the one mapped on the root.

#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_probe PROGRAM [ARG...]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "window_probe: cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ConnectionNumber(dpy));
    execvp(argv[1], argv + 1);
    std::perror("window_probe: exec");
    _exit(127);
  }
  Window window = 0;
  if (!waitForMap(dpy, root, window, 30000)) {
    std::fprintf(stderr, "window_probe: no window within 30 s\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  const double startMs = msSince(start);

  // Let the first paint and the fonts settle before reading memory and closing.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const long hwm = vmHwmKb(pid);

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const Clock::time_point closed = Clock::now();
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  XFlush(dpy);
  int status = 0;
  waitpid(pid, &status, 0);
  const double closeMs = msSince(closed);
  XCloseDisplay(dpy);

  std::printf("{\"start_ms\": %.3f, \"close_ms\": %.3f, \"hwm_kb\": %ld, \"status\": %d}\n",
              startMs, closeMs, hwm, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
