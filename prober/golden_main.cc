// kovrin-fake: the whole kovrin program on the recording platform layer,
// its probes travelling a simulated path (FakePath in net_fake.h), for the
// golden runs in tests/golden-kovrin.  The fake clock makes every run
// reproducible.
//
//   kovrin-fake PATH_FILE -- [kovrin arguments...]
//
// The path file holds one directive a line; `#` starts a comment line:
//   router ADDR                 the next router of the path (hop 1 first)
//   destination ADDR            the host beyond the last router; it answers
//                               from whatever address a probe was sent to
//   delay_us N                  one-way delay of every link (default 100)
//   bottleneck_after K BPS      the link behind router K sends BPS bits a second
//   silent K                    router K never answers
//   second_address K ADDR       router K answers from ADDR after its first answer
//   loop_after K J              past router K the packets go back to router J
//   unreachable K CODE          router K has no route on: it answers every
//                               packet that reaches it with destination
//                               unreachable, code CODE (ICMP type 3, or
//                               ICMPv6 type 1 over IPv6; not with loop_after)
//   name ADDR HOSTNAME          the reverse lookup of ADDR finds HOSTNAME, and
//                               the lookup of HOSTNAME finds ADDR (an IPv4 or
//                               IPv6 address; a name may have one of each)
//   clock_step_us N             the fake clock's advance per reading
//   stop_after_checks N         a stop signal arrives after N checks for one
//   lookup_fails HOSTNAME       the lookup of HOSTNAME fails for now (no answer)
//   slow_lookup HOSTNAME MS     the lookup of HOSTNAME takes MS real milliseconds
//   unanswered ADDR             nothing answers packets to ADDR
//   send_fails ADDR             every send to ADDR fails
//   no_ipv6                     the IPv6 raw sockets cannot be opened (a host
//                               without IPv6: EAFNOSUPPORT)
//   real_pauses PERCENT         pauses take PERCENT of their time for real
//   pauses_move_clock           pauses move the fake clock on by their length,
//                               as the time the path's routers see passing
//                               (their own ICMP limits refill in it)
//   probe_log FILE              append each destination probed to FILE, a
//                               line each time the destination changes
// Router numbers count from 1.  A bad path file or command line ends the
// run with status 99 before kovrin starts.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "prober/kovrin.h"
#include "prober/platform/net_fake.h"

namespace {

constexpr int kSetupFailure = 99;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "kovrin-fake: %s\n", message.c_str());
  std::exit(kSetupFailure);
}

class PathReader {
 public:
  PathReader(const char* file, kovrin::fake::FakeNet& net) : file_(file), net_(net) {}

  void read() {
    std::ifstream in(file_);
    if (!in) fail(file_ + ": cannot be read");
    net_.path.emplace();
    std::string line;
    while (std::getline(in, line)) {
      ++line_number_;
      std::istringstream words(line);
      std::string directive;
      if (!(words >> directive) || directive[0] == '#') continue;
      apply(directive, words);
      std::string extra;
      if (words >> extra) error("unexpected '" + extra + "'");
    }
    kovrin::fake::FakePath& p = *net_.path;
    const int routers = static_cast<int>(p.routers.size());
    if (p.bottleneck_after > routers) error_at_end("bottleneck_after names no router");
    if (p.loop_after > routers) error_at_end("loop_after names no router");
    if (p.unreachable_at > routers) error_at_end("unreachable names no router");
    if (p.unreachable_at > 0 && p.loop_after > 0) error_at_end("unreachable and loop_after do not mix");
  }

 private:
  void apply(const std::string& directive, std::istringstream& words) {
    kovrin::fake::FakePath& p = *net_.path;
    if (directive == "router") {
      kovrin::fake::FakeRouter r;
      r.addr = address(words);
      p.routers.push_back(r);
    } else if (directive == "destination") {
      p.destination = address(words);
    } else if (directive == "delay_us") {
      p.link_delay_usec = number(words, 0);
    } else if (directive == "bottleneck_after") {
      p.bottleneck_after = static_cast<int>(number(words, 1));
      p.bottleneck_bps = number(words, 1);
    } else if (directive == "silent") {
      router(words).silent = true;
    } else if (directive == "icmp_limit") {
      // icmp_limit HOP PER_SECOND BURST: the router's own limit on its ICMP errors
      kovrin::fake::FakeRouter& r = router(words);
      r.limit_per_sec = static_cast<double>(number(words, 1));
      r.limit_burst = static_cast<double>(number(words, 1));
    } else if (directive == "second_address") {
      kovrin::fake::FakeRouter& r = router(words);
      r.second_addr = address(words);
    } else if (directive == "loop_after") {
      p.loop_after = static_cast<int>(number(words, 1));
      p.loop_to = static_cast<int>(number(words, 1));
      if (p.loop_to > p.loop_after) error("loop_after must go back");
    } else if (directive == "unreachable") {
      p.unreachable_at = static_cast<int>(number(words, 1));
      p.unreachable_code = static_cast<int>(number(words, 0));
      if (p.unreachable_code > 255) error("an ICMP code is at most 255");
    } else if (directive == "name") {
      std::string text, host;
      in_addr ipv4;
      in6_addr ipv6;
      if (!(words >> text) || !(words >> host)) error("name needs an address and a host name");
      if (inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
        net_.addresses[kovrin::Address(ipv4.s_addr)] = host;
        net_.names[host] = ipv4.s_addr;
      } else if (inet_pton(AF_INET6, text.c_str(), &ipv6) == 1) {
        const kovrin::Address addr = kovrin::Address::ipv6(ipv6.s6_addr);
        net_.addresses[addr] = host;
        net_.ipv6_names[host] = addr;
      } else {
        error("expected an IPv4 or IPv6 address");
      }
    } else if (directive == "clock_step_us") {
      net_.clock_step_usec = number(words, 1);
    } else if (directive == "lookup_fails") {
      std::string host;
      if (!(words >> host)) error("lookup_fails needs a host name");
      net_.failing_names.insert(host);
    } else if (directive == "slow_lookup") {
      std::string host;
      if (!(words >> host)) error("slow_lookup needs a host name");
      net_.slow_names[host] = number(words, 0);
    } else if (directive == "unanswered") {
      net_.unanswered.insert(address(words));
    } else if (directive == "send_fails") {
      net_.send_fails_to.insert(address(words));
    } else if (directive == "no_ipv6") {
      net_.open6_errno = EAFNOSUPPORT;
    } else if (directive == "pauses_move_clock") {
      net_.pauses_move_clock = true;
    } else if (directive == "real_pauses") {
      net_.real_pause_percent = static_cast<int>(number(words, 0));
    } else if (directive == "probe_log") {
      std::string log;
      if (!(words >> log)) error("probe_log needs a file");
      net_.probe_log = std::fopen(log.c_str(), "a");
      if (net_.probe_log == nullptr) error(log + ": cannot be opened");
    } else if (directive == "stop_after_checks") {
      net_.stop_after_checks = static_cast<int>(number(words, 0));
    } else {
      error("unknown directive '" + directive + "'");
    }
  }

  uint32_t address(std::istringstream& words) {
    std::string text;
    in_addr addr;
    if (!(words >> text) || inet_pton(AF_INET, text.c_str(), &addr) != 1) {
      error("expected a dotted IPv4 address");
    }
    return addr.s_addr;
  }

  int64_t number(std::istringstream& words, int64_t least) {
    long long value;
    if (!(words >> value) || value < least) {
      error("expected a number of at least " + std::to_string(least));
    }
    return value;
  }

  kovrin::fake::FakeRouter& router(std::istringstream& words) {
    const int64_t k = number(words, 1);
    std::vector<kovrin::fake::FakeRouter>& routers = net_.path->routers;
    if (k > static_cast<int64_t>(routers.size())) error("no router " + std::to_string(k) + " yet");
    return routers[static_cast<size_t>(k - 1)];
  }

  [[noreturn]] void error(const std::string& what) {
    fail(file_ + ":" + std::to_string(line_number_) + ": " + what);
  }
  [[noreturn]] void error_at_end(const std::string& what) { fail(file_ + ": " + what); }

  std::string file_;
  kovrin::fake::FakeNet& net_;
  int line_number_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[2]) != "--") {
    fail("usage: kovrin-fake PATH_FILE -- [kovrin arguments...]");
  }
  kovrin::fake::reset_fake_net();
  // Sends and receives leave no trace: the quiet wait after the train polls
  // hundreds of thousands of times.
  kovrin::fake::fake_net.record = false;
  PathReader(argv[1], kovrin::fake::fake_net).read();

  // kovrin sees its own name first, then its arguments.
  std::vector<char*> args;
  static char name[] = "kovrin";
  args.push_back(name);
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return kovrin::run_kovrin(static_cast<int>(args.size()) - 1, args.data());
}
