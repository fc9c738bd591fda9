// kovrin-exporter: surveys a list of paths on their schedules and serves
// the last survey of each as Prometheus metrics.
//
//   kovrin-exporter [--config FILE] [--web-config FILE] [--check-config]
//
// Two processes, so that the one that talks to the network's clients holds
// nothing worth taking:
//
//   the server process reads the configuration, binds the listening socket
//   and starts the prober process; it then gives up every privilege (root
//   becomes the configuration's user:, every capability is cleared) and
//   serves HTTP, answering /metrics with the last metrics page the prober
//   process sent;
//
//   the prober process closes every descriptor but its end of the socket
//   pair and the standard streams, opens the raw sockets with privilege,
//   gives the privilege up for good the same way, runs the surveys and
//   sends the metrics page over the socket pair whenever it changed.
//
// The socket pair carries, from the prober process, each page as a 4-byte
// length (host order) and its bytes; from the server process, one byte
// per reload request.  SIGHUP (to the server process) asks the prober
// process to read the configuration again: the targets and icmp_budget
// follow it, a new listen address or user takes a restart.  SIGINT and
// SIGTERM stop both within a second.  When one process ends, the other
// does too, with exit status 1.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/exit_status.h"
#include "exporter/config.h"
#include "exporter/http.h"
#include "exporter/metrics.h"
#include "exporter/monitor.h"
#include "exporter/service_config.h"
#include "exporter/web_config.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/clock.h"
#include "prober/run/sockets.h"
#include "prober/survey/hop_networks.h"

namespace kovrin::exporter {
namespace {

constexpr const char* kDefaultConfig = "/etc/kovrin/exporter.yml";
// Exit statuses: 2 for a configuration that cannot be used (a wrong file,
// a listen address that cannot be bound, root without a user to become),
// 1 for any other failure, the other process's end included.
constexpr int kExitConfig = 2;
constexpr double kStopGraceSec = 0.7;
// How long the server process waits for the prober process to end.
constexpr double kProberEndSec = 0.85;
constexpr int kPollMs = 100;
// The prober process's end of the socket pair, once it has closed the rest.
constexpr int kChannelFd = 3;
constexpr uint32_t kMaxPageBytes = 256u << 20;
constexpr char kReloadRequest = 'R';

std::atomic<bool> reload_requested{false};

extern "C" void on_hangup(int) { reload_requested = true; }

void usage(FILE* out) {
  std::fprintf(out,
               "usage: kovrin-exporter [--config FILE] [--web-config FILE] [--check-config]\n"
               "  --config FILE       the configuration (YAML; default %s)\n"
               "  --web-config FILE   TLS and basic authentication for /metrics (YAML: tls_server_config,\n"
               "                      basic_auth_users); without it plain HTTP, no password\n"
               "  --check-config      read the configuration (and the web configuration), say whether\n"
               "                      it is good, exit\n"
               "  --version           the version\n",
               kDefaultConfig);
}

const char kIndexPage[] =
    "<!DOCTYPE html>\n<html><head><title>kovrin-exporter</title></head><body>\n"
    "<h1>kovrin-exporter</h1>\n<p>The bottlenecks of the configured paths, from each one's last survey: "
    "<a href=\"/metrics\">/metrics</a></p>\n</body></html>\n";

HttpResponse answer(const std::string& metrics, const std::string& path) {
  HttpResponse r;
  const std::string bare = path.substr(0, path.find('?'));
  if (bare == "/metrics") {
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = metrics;
  } else if (bare == "/") {
    r.content_type = "text/html; charset=utf-8";
    r.body = kIndexPage;
  } else {
    r.status = 404;
    r.body = "not found: see /metrics\n";
  }
  return r;
}

// Moves all size bytes with write or read, whichever io is, again after a
// signal; false at the end of the stream or on an error.
template <typename Io, typename Byte>
bool transfer_all(Io io, int fd, Byte* data, size_t size) {
  while (size > 0) {
    const ssize_t n = io(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, size_t size) {
  return transfer_all(::write, fd, static_cast<const char*>(data), size);
}

bool read_all(int fd, void* data, size_t size) { return transfer_all(::read, fd, static_cast<char*>(data), size); }

// Gives up privilege for good, or ends the process saying why.
void drop_privilege_or_exit(const std::optional<net::ServeAs>& as) {
  if (const char* call = net::drop_privilege_for_good(as ? &*as : nullptr)) {
    const int error = errno;
    std::fprintf(stderr, "kovrin-exporter: could not give up privilege: %s: %s\n", call, std::strerror(error));
    std::fflush(stderr);
    _exit(kExitFailure);
  }
}

// The raw sockets of every way of sending the targets use, opened with
// privilege, which is then given up for good.  IPv6 sockets that cannot be
// opened fail only the IPv6 targets.
std::map<ProberKey, std::unique_ptr<Prober>> open_probers(const ExporterConfig& config,
                                                          const std::optional<net::ServeAs>& as) {
  std::map<ProberKey, std::unique_ptr<Prober>> probers;
  if (const char* call = net::resume_privilege()) fatal(call);
  for (const TargetConfig& t : config.targets) {
    const ProberKey key = prober_key(t);
    if (probers.count(key) != 0) continue;
    std::unique_ptr<Prober> p = make_prober();
    init_sockets(*p, key.icmp, false);
    init_sockets6(*p, false, false);
    probers.emplace(key, std::move(p));
  }
  drop_privilege_or_exit(as);
  for (auto& [key, p] : probers) init_identity(*p, key.stable_flow);
  return probers;
}

// The table of the configuration's as_table:, read whole, its unused lines
// said; null when none is configured.  False with *error when it cannot
// be had.
bool load_table(const ExporterConfig& config, std::shared_ptr<const AsTable>* table, std::string* error) {
  table->reset();
  if (config.as_table.empty()) return true;
  AsTable::LoadReport report;
  std::optional<AsTable> read = AsTable::load(config.as_table, &report, error);
  if (!read) return false;
  if (const std::string unused = unused_lines_text(config.as_table, report); !unused.empty()) {
    std::fprintf(stderr, "kovrin-exporter: %s\n", unused.c_str());
  }
  *table = std::make_shared<const AsTable>(std::move(*read));
  return true;
}

bool same_budget(const IcmpBudget& a, const IcmpBudget& b) {
  return a.off == b.off && (a.off || (a.rate == b.rate && a.burst == b.burst));
}

// Reads the configuration again for the prober process: the targets and
// the budget follow it; what only a new start can change is said.
void reload(const std::string& config_path, const ExporterConfig& started, Monitor& monitor,
            IcmpBudget* budget) {
  ExporterConfig fresh;
  std::string error;
  if (!load_config(config_path, &fresh, &error)) {
    std::fprintf(stderr, "kovrin-exporter: reload: %s; the configuration in use is kept\n", error.c_str());
    return;
  }
  if (fresh.listen_host != started.listen_host || fresh.listen_port != started.listen_port) {
    std::fprintf(stderr, "kovrin-exporter: reload: a new listen address takes a restart\n");
  }
  if (fresh.user != started.user) {
    std::fprintf(stderr, "kovrin-exporter: reload: a new user takes a restart\n");
  }
  if (!same_budget(fresh.budget, *budget)) {
    *budget = fresh.budget;
    monitor.set_budget(fresh.budget);
    if (fresh.budget.off) {
      std::fprintf(stderr, "kovrin-exporter: reload: icmp_budget off from the next survey\n");
    } else {
      std::fprintf(stderr, "kovrin-exporter: reload: icmp_budget %g/%g from the next survey\n", fresh.budget.rate,
                   fresh.budget.burst);
    }
  }
  // The table is read again, as it may have been replaced in place.
  std::shared_ptr<const AsTable> table;
  if (!load_table(fresh, &table, &error)) {
    std::fprintf(stderr, "kovrin-exporter: reload: %s; the table in use is kept\n", error.c_str());
  } else {
    monitor.set_as_table(std::move(table));
  }
  monitor.set_targets(fresh.targets);
  std::fprintf(stderr, "kovrin-exporter: reload: %zu targets\n", fresh.targets.size());
}

// The prober process: never returns.
[[noreturn]] void run_prober(int channel, const std::string& config_path, const ExporterConfig& config,
                             const std::optional<net::ServeAs>& as, std::shared_ptr<const AsTable> table) {
  // Nothing of the server's stays open here: not the listening socket,
  // not a connection.
  if (channel != kChannelFd && dup2(channel, kChannelFd) < 0) _exit(kExitFailure);
  if (close_range(kChannelFd + 1, ~0u, 0) != 0) _exit(kExitFailure);
  signal(SIGHUP, SIG_IGN);  // reloads come from the server process

  Monitor monitor(open_probers(config, as), config.budget);
  monitor.set_as_table(std::move(table));
  monitor.set_targets(config.targets);
  const SnapshotMetrics metrics([&monitor] { return monitor.snapshot(); });
  IcmpBudget budget = config.budget;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool surveys_done = false;
  std::thread surveys([&] {
    monitor.run();
    std::lock_guard<std::mutex> lock(done_mutex);
    surveys_done = true;
    done_cv.notify_all();
  });

  int status = kExitOk;
  bool server_gone = false;
  uint64_t sent = ~uint64_t{0};
  while (!net::stop_requested()) {
    if (monitor.changes() != sent) {
      sent = monitor.changes();
      const std::string page = render_page(metrics);
      const uint32_t size = static_cast<uint32_t>(page.size());
      if (!write_all(kChannelFd, &size, sizeof size) || !write_all(kChannelFd, page.data(), page.size())) {
        server_gone = !net::stop_requested();
        break;
      }
    }
    pollfd p = {kChannelFd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kovrin-exporter: prober process: poll: %s\n", std::strerror(errno));
      status = kExitFailure;
      break;
    }
    if (p.revents == 0) continue;
    char request = 0;
    const ssize_t n = read(kChannelFd, &request, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The server process has gone, or is ending this one.
      server_gone = !net::stop_requested();
      break;
    }
    if (request == kReloadRequest) reload(config_path, config, monitor, &budget);
  }
  if (server_gone) {
    std::fprintf(stderr, "kovrin-exporter: prober process: the server process has gone\n");
    status = kExitFailure;
  }
  if (status != kExitOk) kill(getpid(), SIGTERM);  // the surveys stop at their next check
  // A train on the wire finishes its wait first; the process does not wait
  // for it beyond the grace time.
  bool done;
  {
    std::unique_lock<std::mutex> lock(done_mutex);
    done = done_cv.wait_for(lock, std::chrono::duration<double>(kStopGraceSec), [&] { return surveys_done; });
  }
  std::fflush(stderr);
  if (done) surveys.join();
  _exit(status);
}

// What the server process knows of the prober process: its last metrics
// page, and whether it has gone.
struct ProberLink {
  int channel = -1;
  pid_t pid = -1;
  std::mutex mutex;
  std::string page;
  std::atomic<bool> gone{false};

  // Reads the pages until the prober process's end closes.
  void read_pages() {
    for (;;) {
      uint32_t size = 0;
      if (!read_all(channel, &size, sizeof size) || size > kMaxPageBytes) break;
      std::string next(size, '\0');
      if (!read_all(channel, next.data(), size)) break;
      std::lock_guard<std::mutex> lock(mutex);
      page = std::move(next);
    }
    gone = true;
  }

  std::string last_page() {
    std::lock_guard<std::mutex> lock(mutex);
    return page;
  }

  // Ends the prober process (a stop signal, and after the wait, SIGKILL)
  // and reaps it; its wait status.
  int end() {
    kill(pid, SIGTERM);
    shutdown(channel, SHUT_RDWR);
    int wstatus = 0;
    const double until = monotonic_time() + kProberEndSec;
    for (;;) {
      const pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return wstatus;
      if (monotonic_time() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
  }
};

// The server process, once the prober process is started.
int run_server(HttpServer& server, ProberLink& prober, const std::optional<net::ServeAs>& as) {
  drop_privilege_or_exit(as);
  prober.page = render_metrics({});
  std::thread reader([&] { prober.read_pages(); });

  const auto should_stop = [&] {
    if (reload_requested.exchange(false)) write_all(prober.channel, &kReloadRequest, 1);
    return net::stop_requested() || prober.gone;
  };
  server.serve([&](const std::string&, const std::string& path) { return answer(prober.last_page(), path); },
               should_stop);

  const bool stopped = net::stop_requested();
  const bool prober_gone = prober.gone;
  const int wstatus = prober.end();
  reader.join();
  close(prober.channel);
  if (stopped) {
    std::fprintf(stderr, "kovrin-exporter: stopped\n");
    return kExitOk;
  }
  if (prober_gone) {
    if (WIFSIGNALED(wstatus)) {
      std::fprintf(stderr, "kovrin-exporter: the prober process was ended by signal %d\n", WTERMSIG(wstatus));
    } else {
      std::fprintf(stderr, "kovrin-exporter: the prober process ended with status %d\n", WEXITSTATUS(wstatus));
    }
  } else {
    std::fprintf(stderr, "kovrin-exporter: the HTTP server stopped serving\n");
  }
  return kExitFailure;
}

int exporter_main(int argc, char** argv) {
  if (const char* call = net::suspend_privilege()) fatal(call);
  std::string config_path = kDefaultConfig;
  std::string web_config_path;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    switch (service_word(argc, argv, &i, &config_path, &check_only)) {
      case ServiceWord::kTaken: continue;
      case ServiceWord::kVersion: common::print_version("kovrin-exporter"); return kExitOk;
      case ServiceWord::kHelp: usage(stdout); return kExitOk;
      case ServiceWord::kOther: break;
    }
    const std::string a = argv[i];
    if (a == "--web-config" && i + 1 < argc) {
      web_config_path = argv[++i];
    } else if (a.rfind("--web-config=", 0) == 0) {
      web_config_path = a.substr(13);
    } else {
      usage(stderr);
      return kExitUsage;
    }
  }
  // Everything a start checks short of binding the address, --check-config
  // checks too.
  ExporterConfig config;
  std::string error;
  std::optional<net::ServeAs> as;
  if (!load_config(config_path, &config, &error) ||
      !serving_user(config, static_cast<uint32_t>(getuid()), &as, &error)) {
    std::fprintf(stderr, "kovrin-exporter: %s\n", error.c_str());
    return kExitConfig;
  }
  WebConfig web;
  if (!web_config_path.empty() && !load_web_config(web_config_path, &web, &error)) {
    std::fprintf(stderr, "kovrin-exporter: %s\n", error.c_str());
    return kExitConfig;
  }
  std::shared_ptr<const AsTable> table;
  if (!load_table(config, &table, &error)) {
    std::fprintf(stderr, "kovrin-exporter: %s\n", error.c_str());
    return kExitConfig;
  }
  if (check_only) {
    std::printf("%s: good: %zu targets, listen %s:%d\n", config_path.c_str(), config.targets.size(),
                config.listen_host.c_str(), config.listen_port);
    if (!web_config_path.empty()) {
      std::printf("%s: good: %s, %zu users\n", web_config_path.c_str(), web.tls() ? "TLS" : "plain HTTP",
                  web.users.size());
    }
    if (table != nullptr) std::printf("%s: good: %zu prefixes\n", config.as_table.c_str(), table->size());
    return kExitOk;
  }

  HttpServer server(HttpLimits(), web);
  if (!server.listen(config.listen_host, config.listen_port, &error)) {
    std::fprintf(stderr, "kovrin-exporter: %s\n", error.c_str());
    return kExitConfig;
  }

  net::catch_stop_signals();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_hangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fatal("socketpair");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) fatal("fork");
  if (pid == 0) {
    close(pair[0]);
    run_prober(pair[1], config_path, config, as, std::move(table));
  }
  close(pair[1]);
  table.reset();  // the prober process's alone

  std::fprintf(stderr, "kovrin-exporter: listening on %s:%d, %zu targets\n", config.listen_host.c_str(),
               server.port(), config.targets.size());
  ProberLink prober;
  prober.channel = pair[0];
  prober.pid = pid;
  return run_server(server, prober, as);
}

}  // namespace
}  // namespace kovrin::exporter

int main(int argc, char** argv) { return kovrin::exporter::exporter_main(argc, argv); }
