#include "prober/platform/net_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "prober/platform/net.h"

namespace kovrin::net {

namespace {
volatile sig_atomic_t stop_signal = 0;
extern "C" void note_stop_signal(int signo) { stop_signal = signo; }
}  // namespace

OutputTo stdout_goes_to(int fd) {
  struct stat out, file;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(fd, &file) != 0 || out.st_dev != file.st_dev ||
      out.st_ino != file.st_ino) {
    return OutputTo::kElsewhere;
  }
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags != -1 && (flags & O_APPEND) != 0 ? OutputTo::kFileAppending : OutputTo::kFileOverwriting;
}

bool file_path_of(int fd, char* path, size_t size, const char** kind) {
  struct stat open_file, named;
  if (fstat(fd, &open_file) != 0) {
    *kind = "closed";
    return false;
  }
  if (!S_ISREG(open_file.st_mode)) {
    *kind = S_ISFIFO(open_file.st_mode)   ? "a pipe"
            : S_ISSOCK(open_file.st_mode) ? "a socket"
            : isatty(fd)                  ? "a terminal"
                                          : "a device";
    return false;
  }
  *kind = "a file without a name";
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = size > 0 ? readlink(link, path, size - 1) : -1;
  if (n <= 0 || static_cast<size_t>(n) >= size - 1) return false;
  path[n] = '\0';
  // A file deleted or renamed since it was opened: the name leads elsewhere.
  return path[0] == '/' && stat(path, &named) == 0 && named.st_dev == open_file.st_dev &&
         named.st_ino == open_file.st_ino;
}

bool write_stdout(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output that is full for now: wait until its reader
      // makes room.  An output that fails meanwhile (its reader gone) ends
      // the wait too, and the next write says how it failed.
      pollfd p = {STDOUT_FILENO, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void catch_stop_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = note_stop_signal;
  // A write to a slow pipe that a signal interrupts goes on instead of
  // failing with EINTR; the waits that must notice the signal (the pause
  // between trains, a name lookup) look at stop_requested() themselves.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void ignore_broken_pipe() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

bool stop_signal_arrived() { return stop_signal != 0; }

namespace {

// A batch of reverse lookups, shared by the threads that run them and the
// one that waits for them, which may leave before they end: whatever a
// late lookup writes stays in here.
struct ReverseBatch {
  std::mutex mutex;
  std::condition_variable finished;
  ReverseLookup lookup;
  int count = 0;
  Address addrs[kMaxLookups];
  char names[kMaxLookups][kLookupNameSize] = {};
  bool found[kMaxLookups] = {};
  int next = 0;  // the next address not yet taken
  int done = 0;  // lookups finished
};

// Takes the next address not yet taken until none is left.
void take_lookups(const std::shared_ptr<ReverseBatch>& batch) {
  for (;;) {
    int i;
    {
      const std::lock_guard<std::mutex> lock(batch->mutex);
      if (batch->next >= batch->count) return;
      i = batch->next++;
    }
    char name[kLookupNameSize];
    const bool found = batch->lookup(batch->addrs[i], name, kLookupNameSize);
    const std::lock_guard<std::mutex> lock(batch->mutex);
    if (found) std::memcpy(batch->names[i], name, kLookupNameSize);
    batch->found[i] = found;
    ++batch->done;
    batch->finished.notify_all();
  }
}

}  // namespace

bool run_reverse_lookups(const Address* addrs, int count, char (*names)[kLookupNameSize], bool* found,
                         ReverseLookup lookup) {
  if (count > kMaxLookups) count = kMaxLookups;
  if (count <= 0) return true;
  const auto batch = std::make_shared<ReverseBatch>();
  batch->lookup = std::move(lookup);
  batch->count = count;
  for (int i = 0; i < count; ++i) batch->addrs[i] = addrs[i];
  // A thread per address, so that every lookup starts at once; when a
  // thread cannot be started, the running ones share the rest, and when
  // none can, this one looks them all up (and hears no stop meanwhile).
  std::thread workers[kMaxLookups];
  int started = 0;
  for (; started < count; ++started) {
    try {
      workers[started] = std::thread(take_lookups, batch);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (started == 0) take_lookups(batch);
  bool whole = true;
  {
    std::unique_lock<std::mutex> lock(batch->mutex);
    const auto all_done = [&] { return batch->done == batch->count; };
    while (!batch->finished.wait_for(lock, std::chrono::milliseconds(100), all_done)) {
      if (stop_requested()) {
        whole = false;
        break;
      }
    }
    for (int i = 0; i < count; ++i) {
      found[i] = batch->found[i];
      if (found[i]) std::memcpy(names[i], batch->names[i], kLookupNameSize);
    }
  }
  // The lookups left behind end on their own; the program is about to.
  for (int t = 0; t < started; ++t) {
    if (whole) {
      workers[t].join();
    } else {
      workers[t].detach();
    }
  }
  return whole;
}

}  // namespace kovrin::net
