#include "trace/TraceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// How soon a waiting write sees Cancel.
constexpr int kWaitMs = 50;
constexpr int kMaxLinks = 40;

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// The folder part of a path, with its slash ("" for a bare name).
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows the links that name ends in to the path they lead to, which need not exist: a
// dangling link's target is what gets created.
std::string followLinks(const std::string& name) {
  std::string path = name;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    const std::string to(target.data(), static_cast<std::size_t>(n));
    path = to.front() == '/' ? to : folderOf(path) + to;
  }
  return path;
}

// A socket is reached by connecting to it, not by open.
int connectTo(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Where FILE cannot have a file beside it: a file no folder shows, in the temporary folder
// (named in waitedIn, for a report of a full disk there) or else in memory.
int anonymousFile(std::string& waitedIn) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) waitedIn = folder;
  return fd >= 0 ? fd : ::memfd_create("tolvane-trace", MFD_CLOEXEC);
}

// The descriptor of the process's own that is this socket (/dev/stdout names the socket
// of standard output), or -1. Such a socket has no path to connect to.
int ownSocket(const struct stat& st) {
  const auto same = [&st](int fd) {
    struct stat mine {};
    return ::fstat(fd, &mine) == 0 && S_ISSOCK(mine.st_mode) && mine.st_dev == st.st_dev &&
           mine.st_ino == st.st_ino;
  };
  DIR* open = ::opendir("/proc/self/fd");
  if (open == nullptr) {
    for (int fd = 0; fd < 1024; ++fd) {
      if (same(fd)) return fd;
    }
    return -1;
  }
  int found = -1;
  while (const dirent* entry = ::readdir(open)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != ::dirfd(open) && same(fd)) {
      found = fd;
      break;
    }
  }
  ::closedir(open);
  return found;
}

// fsync, where the file can be flushed at all (not a pipe, not every file system).
int flush(int fd) {
  return ::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP ? errno : 0;
}

}  // namespace

struct TraceFile::TState {
  std::string path;      // the file FILE names: FILE, or where its links lead
  std::string temp;      // the temporary file beside it; empty when there is none
  int out = -1;          // what Write writes into: FILE in place, or the temporary file
  int file = -1;         // an existing FILE opened for a copy in place; -1 when none
  std::string waitedIn;  // the temporary folder the trace waits in; kept until the next Open
  bool inPlace = false;
  bool socket = false;  // out is a socket, perhaps shared with others: sent to without waiting
  bool done = true;
  std::atomic<bool> cancelled{false};

  void closeAll() noexcept {
    if (out >= 0) ::close(out);
    if (file >= 0) ::close(file);
    out = file = -1;
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
    done = true;
  }

  std::error_code openInPlace(const std::string& name, const struct stat& st);
  std::error_code openTemporary();
  bool replaceable();
  std::error_code copyIntoFile();
};

std::error_code TraceFile::TState::openInPlace(const std::string& name, const struct stat& st) {
  inPlace = true;
  if (S_ISSOCK(st.st_mode)) {
    socket = true;
    const int own = ownSocket(st);
    // A copy of the process's own descriptor shares its flags with standard output (and
    // with whoever else holds it), so its sends, not the descriptor, are non-blocking.
    out = own >= 0 ? ::fcntl(own, F_DUPFD_CLOEXEC, 3) : connectTo(name);
    return out >= 0 ? std::error_code() : lastError();
  }
  out = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return lastError();
  // Writes wait in poll instead, where Cancel can end the wait.
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  return {};
}

std::error_code TraceFile::TState::openTemporary() {
  // A short name, so that a FILE name of the longest length still has one beside it.
  const std::string stem = folderOf(path) + "tolvane-trace.tmp-" + std::to_string(::getpid());
  for (int n = 0; n < 100; ++n) {
    temp = n == 0 ? stem : stem + '-' + std::to_string(n);
    out = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out >= 0 || errno != EEXIST) break;
  }
  if (out >= 0) return {};
  const std::error_code error = lastError();
  temp.clear();
  if (file < 0) return error;
  // FILE can be written but no file can be made beside it (its folder is not ours to
  // write): the trace waits elsewhere and is copied into FILE at the end.
  out = anonymousFile(waitedIn);
  return out >= 0 ? std::error_code() : error;
}

// Whether the temporary file can take FILE's place as FILE was: then it has FILE's mode
// and owner.
bool TraceFile::TState::replaceable() {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  struct stat mine {};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || ::fstat(out, &mine) != 0) return false;
  if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
      ::fchown(out, st.st_uid, st.st_gid) != 0) {
    return false;
  }
  return ::fchmod(out, st.st_mode & 07777) == 0;
}

std::error_code TraceFile::TState::copyIntoFile() {
  if (file < 0) file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (file < 0 || ::ftruncate(file, 0) != 0) return lastError();
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(out, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::pwrite(file, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return lastError();
      done += w;
    }
    at += n;
  }
  if (const int error = flush(file); error != 0) return {error, std::generic_category()};
  const int fd = file;
  file = -1;
  return ::close(fd) == 0 ? std::error_code() : lastError();
}

TraceFile::TraceFile() : state_(std::make_unique<TState>()) {}

TraceFile::~TraceFile() {
  Discard();
}

std::error_code TraceFile::Open(const std::string& name) {
  TState& s = *state_;
  s.closeAll();
  s.inPlace = s.socket = false;
  s.waitedIn.clear();
  s.cancelled.store(false);
  // A write past the file size limit (ulimit -f) fails with EFBIG, reported as any write
  // error, instead of the signal's default action ending the program mid-run.
  ::signal(SIGXFSZ, SIG_IGN);
  s.path = name;
  struct stat st {};
  const bool exists = ::stat(name.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return lastError();
  std::error_code error;
  if (exists && !S_ISREG(st.st_mode)) {
    error = s.openInPlace(name, st);
  } else {
    s.path = followLinks(name);
    struct stat real {};
    if (exists && (::stat(s.path.c_str(), &real) != 0 || real.st_dev != st.st_dev ||
                   real.st_ino != st.st_ino)) {
      // The name leads to a file that no path names (a process's deleted open file
      // under /proc): only the file itself can be written.
      error = s.openInPlace(name, st);
    } else {
      if (exists) s.file = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      error = exists && s.file < 0 ? lastError() : s.openTemporary();
    }
  }
  if (error) {
    s.closeAll();
    return error;
  }
  s.done = false;
  return {};
}

bool TraceFile::InPlace() const noexcept {
  return state_->inPlace;
}

std::string TraceFile::WaitedIn() const {
  return state_->waitedIn;
}

std::error_code TraceFile::Write(std::string_view data) {
  // A reader that has gone makes write fail with EPIPE, instead of SIGPIPE killing the
  // program: the signal is raised on the writing thread, which blocks it.
  static thread_local const bool pipeBlocked = [] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
  }();
  (void)pipeBlocked;
  TState& s = *state_;
  while (!data.empty()) {
    const ssize_t n = s.socket
                          ? ::send(s.out, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(s.out, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {EIO, std::generic_category()};
    } else if (errno == EAGAIN) {
      if (s.cancelled.load()) return std::make_error_code(std::errc::operation_canceled);
      pollfd wait{s.out, POLLOUT, 0};
      ::poll(&wait, 1, kWaitMs);
    } else if (errno != EINTR) {
      return lastError();
    }
  }
  return {};
}

void TraceFile::Cancel() noexcept {
  state_->cancelled.store(true);
}

std::error_code TraceFile::Commit() {
  TState& s = *state_;
  if (s.done) return {};
  std::error_code error;
  if (s.inPlace) {
    const int fd = s.out;
    s.out = -1;
    if (::close(fd) != 0) error = lastError();
  } else if (const int flushed = flush(s.out); flushed != 0) {
    error = {flushed, std::generic_category()};
  } else if (!s.temp.empty() && s.replaceable() && ::rename(s.temp.c_str(), s.path.c_str()) == 0) {
    s.temp.clear();
    // The rename itself reaches the disk with the folder.
    const std::string folder = folderOf(s.path);
    if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
        dir >= 0) {
      flush(dir);
      ::close(dir);
    }
  } else {
    // Refused (a sticky folder, a mount point, another owner, other hard links): FILE
    // keeps its name, mode, owner and links, and gets the trace written into it.
    error = s.copyIntoFile();
  }
  s.closeAll();
  return error;
}

void TraceFile::Discard() noexcept {
  if (state_) state_->closeAll();
}
