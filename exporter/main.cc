// kovrin-exporter: surveys a list of paths on their schedules and serves
// the last survey of each as Prometheus metrics.
//
//   kovrin-exporter [--config FILE] [--web-config FILE] [--check-config]
//
// The run sequence: read the configuration, bind the listening socket,
// open the raw sockets with privilege and give the privilege up for good
// (as kovrin does), then run the surveys on a thread of their own while
// this one serves HTTP.  SIGHUP reads the configuration again (a bad one is
// said and the old one kept); SIGINT and SIGTERM stop within a second.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/exit_status.h"
#include "exporter/config.h"
#include "exporter/http.h"
#include "exporter/metrics.h"
#include "exporter/monitor.h"
#include "exporter/web_config.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/sockets.h"

namespace kovrin::exporter {
namespace {

constexpr const char* kDefaultConfig = "/etc/kovrin/exporter.yml";
// Exit statuses: 2 for a configuration that cannot be used (a wrong file,
// a listen address that cannot be bound), 1 for any other failure.
constexpr int kExitConfig = 2;
constexpr double kStopGraceSec = 0.7;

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

HttpResponse answer(Monitor& monitor, const std::string& path) {
  HttpResponse r;
  const std::string bare = path.substr(0, path.find('?'));
  if (bare == "/metrics") {
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = render_metrics(monitor.snapshot());
  } else if (bare == "/") {
    r.content_type = "text/html; charset=utf-8";
    r.body = kIndexPage;
  } else {
    r.status = 404;
    r.body = "not found: see /metrics\n";
  }
  return r;
}

// The raw sockets of every way of sending the targets use, opened with
// privilege, which is then given up for good.  IPv6 sockets that cannot be
// opened fail only the IPv6 targets.
std::map<ProberKey, std::unique_ptr<Prober>> open_probers(const ExporterConfig& config) {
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
  if (const char* call = net::drop_privilege()) {
    const int error = errno;
    std::fprintf(stderr, "kovrin-exporter: could not give up privilege: %s: %s\n", call, std::strerror(error));
    std::exit(kExitFailure);
  }
  for (auto& [key, p] : probers) init_identity(*p, key.stable_flow);
  return probers;
}

int exporter_main(int argc, char** argv) {
  if (const char* call = net::suspend_privilege()) fatal(call);
  std::string config_path = kDefaultConfig;
  std::string web_config_path;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      config_path = a.substr(9);
    } else if (a == "--web-config" && i + 1 < argc) {
      web_config_path = argv[++i];
    } else if (a.rfind("--web-config=", 0) == 0) {
      web_config_path = a.substr(13);
    } else if (a == "--check-config") {
      check_only = true;
    } else if (a == "--version") {
      common::print_version("kovrin-exporter");
      return kExitOk;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return kExitOk;
    } else {
      usage(stderr);
      return kExitUsage;
    }
  }
  ExporterConfig config;
  std::string error;
  if (!load_config(config_path, &config, &error)) {
    std::fprintf(stderr, "kovrin-exporter: %s\n", error.c_str());
    return kExitConfig;
  }
  WebConfig web;
  if (!web_config_path.empty() && !load_web_config(web_config_path, &web, &error)) {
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
    return kExitOk;
  }

  HttpServer server(HttpLimits(), web);
  if (!server.listen(config.listen_host, config.listen_port, &error)) {
    std::fprintf(stderr, "kovrin-exporter: %s\n", error.c_str());
    return kExitConfig;
  }
  Monitor monitor(open_probers(config), config.budget);
  monitor.set_targets(config.targets);

  net::catch_stop_signals();
  struct sigaction sa{};
  sa.sa_handler = on_hangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::fprintf(stderr, "kovrin-exporter: listening on %s:%d, %zu targets\n", config.listen_host.c_str(),
               server.port(), config.targets.size());
  std::atomic<bool> surveys_done{false};
  std::thread surveys([&] {
    monitor.run();
    surveys_done = true;
  });

  const auto should_stop = [&] {
    if (reload_requested.exchange(false)) {
      ExporterConfig fresh;
      if (!load_config(config_path, &fresh, &error)) {
        std::fprintf(stderr, "kovrin-exporter: reload: %s; the configuration in use is kept\n", error.c_str());
      } else {
        if (fresh.listen_host != config.listen_host || fresh.listen_port != config.listen_port) {
          std::fprintf(stderr, "kovrin-exporter: reload: a new listen address takes a restart\n");
        }
        monitor.set_targets(fresh.targets);
        std::fprintf(stderr, "kovrin-exporter: reload: %zu targets\n", fresh.targets.size());
      }
    }
    return net::stop_requested();
  };
  server.serve([&](const std::string&, const std::string& path) { return answer(monitor, path); }, should_stop);

  // A train on the wire finishes its wait first; the process does not wait
  // for it beyond the grace time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStopGraceSec);
  while (!surveys_done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "kovrin-exporter: stopped\n");
  std::fflush(stderr);
  if (!surveys_done) std::_Exit(kExitOk);
  surveys.join();
  return kExitOk;
}

}  // namespace
}  // namespace kovrin::exporter

int main(int argc, char** argv) { return kovrin::exporter::exporter_main(argc, argv); }
