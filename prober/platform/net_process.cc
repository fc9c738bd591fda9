#include "prober/platform/net_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "prober/platform/net.h"

namespace kovrin::net {

namespace {
volatile sig_atomic_t stop_signal = 0;
extern "C" void note_stop_signal(int signo) { stop_signal = signo; }
}  // namespace

OutputTo stdout_goes_to(const char* path) {
  struct stat out, file;
  if (fstat(STDOUT_FILENO, &out) != 0 || stat(path, &file) != 0 || out.st_dev != file.st_dev ||
      out.st_ino != file.st_ino) {
    return OutputTo::kElsewhere;
  }
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags != -1 && (flags & O_APPEND) != 0 ? OutputTo::kFileAppending : OutputTo::kFileOverwriting;
}

bool write_stdout(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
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

bool stop_signal_arrived() { return stop_signal != 0; }

}  // namespace kovrin::net
