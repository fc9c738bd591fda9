#include "prober/platform/net_fake.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "prober/platform/net.h"
#include "prober/platform/net_process.h"

namespace kovrin {

namespace fake {

FakeNet fake_net;

void reset_fake_net() { fake_net = FakeNet{}; }

// An ICMP error message from `from` to the packet's source, quoting the
// packet's IP header and first 8 payload bytes.
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, uint32_t from, const uint8_t* packet,
                                int header_len) {
  constexpr int kQuoted = 28;
  const size_t h = static_cast<size_t>(header_len);
  std::vector<uint8_t> d(h + 8 + kQuoted, 0);
  d[0] = static_cast<uint8_t>(0x40 | header_len / 4);
  d[3] = static_cast<uint8_t>(d.size());
  d[8] = 64;
  d[9] = 1;
  std::memcpy(&d[12], &from, 4);
  std::memcpy(&d[16], packet + 12, 4);
  d[h] = type;
  d[h + 1] = code;
  std::memcpy(&d[h + 8], packet, kQuoted);
  return d;
}

Address ipv6_twin(uint32_t ipv4) {
  uint8_t b[16] = {0xfd};
  std::memcpy(b + 12, &ipv4, 4);
  return Address::ipv6(b);
}

std::vector<uint8_t> icmp6_error(uint8_t type, uint8_t code, const uint8_t* from, const uint8_t* packet,
                                 int quoted) {
  constexpr size_t kHeader = 40;
  std::vector<uint8_t> d(kHeader + 8 + static_cast<size_t>(quoted), 0);
  d[0] = 0x60;
  const size_t payload = d.size() - kHeader;
  d[4] = static_cast<uint8_t>(payload >> 8);
  d[5] = static_cast<uint8_t>(payload);
  d[6] = 58;
  d[7] = 64;
  std::memcpy(&d[8], from, 16);
  std::memcpy(&d[24], packet + 8, 16);
  d[kHeader] = type;
  d[kHeader + 1] = code;
  std::memcpy(&d[kHeader + 8], packet, static_cast<size_t>(quoted));
  return d;
}

// The prober's UDP source port and echo identifier (probe_port of the wire
// format, which this layer lies below).
constexpr int kProbePort = 31415;

std::vector<uint8_t> quoted_probe(uint32_t dst, int number, bool icmp, uint16_t id, int protocol) {
  std::vector<uint8_t> q(28, 0);
  q[0] = 0x45;
  q[9] = static_cast<uint8_t>(protocol >= 0 ? protocol : icmp ? 1 : 17);
  std::memcpy(&q[4], &id, 2);
  std::memcpy(&q[16], &dst, 4);
  uint8_t* transport = &q[20];
  const int number_at = icmp ? 6 : 2;
  if (icmp) {
    transport[0] = 8;
    transport[4] = kProbePort >> 8;
    transport[5] = kProbePort & 0xFF;
  } else {
    transport[0] = kProbePort >> 8;
    transport[1] = kProbePort & 0xFF;
    transport[5] = 40;  // the UDP length of a measurement packet
  }
  transport[number_at] = static_cast<uint8_t>(number >> 8);
  transport[number_at + 1] = static_cast<uint8_t>(number);
  return q;
}

int count_trace(const std::string& what) {
  return static_cast<int>(std::count(fake_net.trace.begin(), fake_net.trace.end(), what));
}

}  // namespace fake

namespace net {

using fake::fake_net;

bool read_clock(WallClock* now) {
  if (fake_net.clock_fails) {
    errno = EINVAL;
    return false;
  }
  const int64_t wall = fake_net.clock_usec + fake_net.wall_offset_usec;
  now->sec = wall / 1000000;
  now->usec = wall % 1000000;
  fake_net.clock_usec += fake_net.clock_step_usec;
  return true;
}

bool read_monotonic(double* seconds) {
  if (fake_net.clock_fails) {
    errno = EINVAL;
    return false;
  }
  ++fake_net.monotonic_reads;
  *seconds = static_cast<double>(fake_net.clock_usec) / 1e6;
  fake_net.clock_usec += fake_net.clock_step_usec;
  return true;
}

int process_id() { return fake_net.pid; }

bool random_bytes(void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    uint32_t word;
    if (!fake_net.random_words.empty()) {
      word = fake_net.random_words.front();
      fake_net.random_words.pop_front();
    } else {
      // splitmix64: any fixed sequence would do, this one spreads its bits.
      uint64_t z = (fake_net.random_state += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = static_cast<uint32_t>(z ^ (z >> 31));
    }
    const size_t n = size < sizeof word ? size : sizeof word;
    std::memcpy(bytes, &word, n);
    bytes += n;
    size -= n;
  }
  return true;
}

void pause_usec(int usec) {
  fake_net.trace.push_back("pause");
  if (fake_net.pauses_move_clock) fake_net.clock_usec += usec;
  if (fake_net.real_pause_percent > 0) {
    // Sleeps for real; a signal cuts the sleep short, as it does select's.
    const int64_t nsec = static_cast<int64_t>(usec) * 10 * fake_net.real_pause_percent;
    timespec t = {static_cast<time_t>(nsec / 1000000000), static_cast<long>(nsec % 1000000000)};
    nanosleep(&t, nullptr);
  }
}

int open_raw(int protocol) {
  if (fake_net.open_errno != 0) {
    errno = fake_net.open_errno;
    return -1;
  }
  fake_net.trace.push_back("open");
  fake_net.opened_protocols.push_back(protocol);
  return fake_net.next_fd++;
}

bool include_header(int) {
  if (fake_net.hdrincl_errno == 0) return true;
  errno = fake_net.hdrincl_errno;
  return false;
}

bool bind_port(int, int) { return true; }

bool request_timestamps(int) { return fake_net.arrival_stamps; }

bool wait_readable(int, double deadline) {
  if (fake_net.record) fake_net.trace.push_back("wait");
  // The clock moves on to the first datagram's readiness, or to the deadline.
  const int64_t until = std::llround(deadline * 1e6);
  if (fake_net.flood_count > 0) return true;
  if (!fake_net.incoming.empty() && fake_net.incoming.front().ready_usec <= until) {
    fake_net.clock_usec = std::max(fake_net.clock_usec, fake_net.incoming.front().ready_usec);
    return true;
  }
  fake_net.clock_usec = std::max(fake_net.clock_usec, until);
  return false;
}

bool wait_readable_any(const int* fds, int count, double deadline) {
  // The fake has one queue of datagrams for every socket.  The campaign's
  // scheduler sleeps here: with real pauses, its sleeps take their share
  // of real time too.
  const int64_t before = fake_net.clock_usec;
  const bool readable = wait_readable(count > 0 ? fds[0] : -1, deadline);
  if (fake_net.real_pause_percent > 0 && fake_net.clock_usec > before) {
    const int64_t nsec = (fake_net.clock_usec - before) * 10 * fake_net.real_pause_percent;
    timespec t = {static_cast<time_t>(nsec / 1000000000), static_cast<long>(nsec % 1000000000)};
    nanosleep(&t, nullptr);
  }
  return readable;
}

namespace {

// Queues a datagram behind every one that is ready no later.
void queue_incoming(fake::Incoming reply) {
  auto at = std::find_if(fake_net.incoming.begin(), fake_net.incoming.end(),
                         [&](const fake::Incoming& in) { return in.ready_usec > reply.ready_usec; });
  fake_net.incoming.insert(at, std::move(reply));
}

// An echo reply from `from` returning the request: its bytes with type 0.
std::vector<uint8_t> echo_answer(const uint8_t* packet, int length, uint32_t from) {
  std::vector<uint8_t> reply(packet, packet + length);
  reply[20] = 0;
  std::memcpy(&reply[12], &from, 4);
  return reply;
}

// Queues the destination's answer to an echo request, in order of readiness.
void answer_echo(const uint8_t* packet, int length) {
  fake::Incoming reply;
  reply.bytes = echo_answer(packet, length, fake_net.echo_from);
  reply.ready_usec = fake_net.clock_usec + fake_net.echo_delay_usec;
  queue_incoming(std::move(reply));
}

// The router that hop h (1-based) reaches: an index into routers, or -1
// for the destination.
int router_at(const fake::FakePath& path, int h) {
  if (path.loop_after > 0 && h > path.loop_after) {
    const int cycle = path.loop_after - path.loop_to + 1;
    return path.loop_to - 1 + (h - path.loop_after - 1) % cycle;
  }
  return h <= static_cast<int>(path.routers.size()) ? h - 1 : -1;
}

// Sends the packet along the path and queues the answer it draws, if any.
// An IPv6 packet travels the same path, its routers and destination
// answering from the IPv6 twins of their addresses (fake::ipv6_twin).
void travel(fake::FakePath& path, const uint8_t* packet, int length) {
  const bool v6 = length >= 48 && packet[0] >> 4 == 6;
  if (length < 28) return;
  const int ttl = packet[v6 ? 7 : 8];
  int end = router_at(path, ttl);
  // A router without a route refuses the packet before its TTL is looked at.
  const bool refused = path.unreachable_at > 0 && (end < 0 || end + 1 >= path.unreachable_at) &&
                       path.loop_after == 0;
  if (refused) end = path.unreachable_at - 1;
  const int links = refused ? path.unreachable_at : end >= 0 ? ttl : static_cast<int>(path.routers.size()) + 1;
  const double sent = static_cast<double>(fake_net.clock_usec);
  const double delay = static_cast<double>(path.link_delay_usec);
  double reached = sent + links * delay;  // where the TTL runs out, or the destination
  if (path.bottleneck_after > 0 && links > path.bottleneck_after) {
    const double queued = sent + path.bottleneck_after * delay;
    const double start = std::max(queued, path.busy_until_usec);
    path.busy_until_usec =
        start + length * 8.0 * 1e6 / static_cast<double>(path.bottleneck_bps);
    reached += path.busy_until_usec - queued;
  }
  fake::Incoming answer;
  answer.ready_usec = std::llround(reached + links * delay);
  answer.arrival = static_cast<double>(answer.ready_usec) / 1e6;
  if (end >= 0) {
    fake::FakeRouter& router = path.routers[static_cast<size_t>(end)];
    if (router.silent) return;
    if (router.limit_per_sec > 0.0) {
      // The answer leaves when the packet reaches the router.
      const int64_t at = std::llround(reached);
      router.tokens = router.tokens < 0.0 ? router.limit_burst
                                          : std::min(router.limit_burst,
                                                     router.tokens + static_cast<double>(at - router.tokens_usec) /
                                                                         1e6 * router.limit_per_sec);
      router.tokens_usec = std::max(router.tokens_usec, at);
      if (router.tokens < 1.0) return;
      router.tokens -= 1.0;
    }
    if (router.loss_percent > 0) {
      router.loss_draw = router.loss_draw * 1103515245u + 12345u;
      if (static_cast<int>((router.loss_draw >> 16) % 100) < router.loss_percent) return;
    }
    const uint32_t from =
        router.second_addr != 0 && router.answers > 0 ? router.second_addr : router.addr;
    ++router.answers;
    const uint8_t code = static_cast<uint8_t>(refused ? path.unreachable_code : 0);
    if (v6) {
      const Address twin = fake::ipv6_twin(from);
      answer.bytes = fake::icmp6_error(refused ? 1 : 3, code, twin.bytes, packet, std::min(length, 1232));
    } else {
      answer.bytes = fake::icmp_error(refused ? 3 : 11, code, from, packet);
    }
  } else if (path.destination == 0) {
    return;
  } else if (v6) {
    // The destination host answers from the address the probe was sent to,
    // whichever of the campaign's destinations that is.
    const uint8_t* to = packet + 24;
    if (packet[6] == 58 && packet[40] == 128) {
      answer.bytes.assign(packet, packet + length);
      answer.bytes[40] = 129;
      std::memcpy(&answer.bytes[24], packet + 8, 16);
      std::memcpy(&answer.bytes[8], to, 16);
    } else if (packet[6] == 17) {
      answer.bytes = fake::icmp6_error(1, 4, to, packet, std::min(length, 1232));
    } else {
      return;
    }
  } else {
    uint32_t to;
    std::memcpy(&to, packet + 16, 4);
    if (packet[9] == 1 && packet[20] == 8) {
      answer.bytes = echo_answer(packet, length, to);
      std::memcpy(&answer.bytes[16], packet + 12, 4);
    } else if (packet[9] == 17) {
      answer.bytes = fake::icmp_error(3, 3, to, packet);
    } else {
      return;
    }
  }
  queue_incoming(std::move(answer));
}

bool send_ipv4(int fd, uint8_t* packet, int length, uint32_t dest) {
  if (fake_net.probe_log != nullptr && (fake_net.sends == 0 || dest != fake_net.last_dest)) {
    char dotted[16];
    inet_ntop(AF_INET, &dest, dotted, sizeof dotted);
    std::fprintf(fake_net.probe_log, "%s\n", dotted);
    std::fflush(fake_net.probe_log);
  }
  ++fake_net.sends;
  fake_net.last_dest = dest;
  if (fake_net.send_fails_to.count(dest) != 0) {
    errno = ENETUNREACH;
    return false;
  }
  if (fake_net.path && fake_net.unanswered.count(dest) == 0) travel(*fake_net.path, packet, length);
  if (fake_net.answer_echoes && length >= 52 && packet[9] == 1 && packet[20] == 8) {
    answer_echo(packet, length);
  }
  if (fake_net.record) {
    fake_net.trace.push_back("send");
    fake_net.sent.push_back({fd, dest, std::vector<uint8_t>(packet, packet + length)});
  }
  if (fake_net.send_errno == 0) return true;
  errno = fake_net.send_errno;
  return false;
}

}  // namespace

int open_raw6_sender() {
  if (fake_net.open6_errno != 0) {
    errno = fake_net.open6_errno;
    return -1;
  }
  return open_raw(255);
}

int open_raw6_receiver(int protocol) { return open_raw(protocol); }

namespace {

bool send_ipv6(int fd, const uint8_t* packet, int length, const Address& dest) {
  if (fake_net.probe_log != nullptr && (fake_net.sends == 0 || !(dest == fake_net.last_dest6))) {
    char text[kAddressTextSize];
    std::fprintf(fake_net.probe_log, "%s\n", format_address(dest, text));
    std::fflush(fake_net.probe_log);
  }
  ++fake_net.sends;
  fake_net.last_dest6 = dest;
  if (fake_net.path) travel(*fake_net.path, packet, length);
  if (fake_net.record) {
    fake_net.trace.push_back("send");
    fake_net.sent.push_back({fd, 0, std::vector<uint8_t>(packet, packet + length)});
  }
  if (fake_net.send_errno == 0) return true;
  errno = fake_net.send_errno;
  return false;
}

}  // namespace

bool route_source(const Address& dest, Address* source) {
  const uint32_t own = fake_net.stream_address != 0 ? fake_net.stream_address : fake::kRouteSource;
  *source = dest.is_ipv6() ? fake::ipv6_twin(own) : Address(own);
  return true;
}

namespace {

int receive_queued(uint8_t* buffer, int capacity, double* arrival) {
  *arrival = 0.0;
  const bool ready = !fake_net.incoming.empty() &&
                     fake_net.incoming.front().ready_usec <= fake_net.clock_usec;
  if (!ready && fake_net.flood_count > 0) {
    --fake_net.flood_count;
    ++fake_net.receives;
    const int n = std::min(capacity, static_cast<int>(fake_net.flood.size()));
    if (n > 0) std::memcpy(buffer, fake_net.flood.data(), static_cast<size_t>(n));
    return n;
  }
  if (!ready) {
    if (fake_net.record) fake_net.trace.push_back("poll");
    return 0;
  }
  if (fake_net.record) fake_net.trace.push_back("recv");
  ++fake_net.receives;
  const fake::Incoming in = std::move(fake_net.incoming.front());
  fake_net.incoming.pop_front();
  fake_net.wall_offset_usec += in.wall_step_usec;
  const int n = std::min(capacity, static_cast<int>(in.bytes.size()));
  if (n > 0) std::memcpy(buffer, in.bytes.data(), static_cast<size_t>(n));
  *arrival = in.arrival;
  return n;
}

}  // namespace

bool send(int fd, uint8_t* packet, int length, const Address& dest) {
  if (dest.is_ipv6()) return send_ipv6(fd, packet, length, dest);
  return send_ipv4(fd, packet, length, dest.ipv4());
}

int receive(int, AddressFamily family, uint8_t protocol, uint8_t* buffer, int capacity, double* arrival) {
  // The queue holds whole datagrams, as an IPv6 receive hands them on;
  // their next header is the socket's protocol, as the real layer writes it.
  const int n = receive_queued(buffer, capacity, arrival);
  if (family == AddressFamily::kIpv6 && n > 6) buffer[6] = protocol;
  return n;
}

bool keeps_identification(uint16_t id) { return id != 0; }

void close_socket(int) { fake_net.trace.push_back("close"); }

bool host_name(char* name, int size) {
  std::strncpy(name, "testhost", static_cast<size_t>(size));
  return true;
}

uint32_t unbound_stream_address() { return fake_net.stream_address; }

Lookup lookup_name(const char* host, AddressFamily want, char* name, int size, Address* addr) {
  ++fake_net.forward_lookups;
  fake_net.trace.push_back("lookup");
  const auto slow = fake_net.slow_names.find(host);
  if (slow != fake_net.slow_names.end()) {
    // A resolver that takes its time, in real time: a stop signal ends the wait.
    for (int64_t waited = 0; waited < slow->second; waited += 10) {
      if (stop_signal_arrived()) return Lookup::kInterrupted;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (fake_net.failing_names.count(host) != 0) return Lookup::kFailed;
  // The IPv4 address unless IPv6 is asked for, else the IPv6 one.
  Address found;
  bool known = false;
  const auto ipv4 = fake_net.names.find(host);
  const auto ipv6 = fake_net.ipv6_names.find(host);
  if (want != AddressFamily::kIpv6 && ipv4 != fake_net.names.end()) {
    found = Address(ipv4->second);
    known = true;
  } else if (want != AddressFamily::kIpv4 && ipv6 != fake_net.ipv6_names.end()) {
    found = ipv6->second;
    known = true;
  }
  if (!known) return Lookup::kNoSuchName;
  // A stop signal that came while the resolver was asked ends the wait.
  if (stop_signal_arrived()) return Lookup::kInterrupted;
  std::strncpy(name, host, static_cast<size_t>(size) - 1);
  name[size - 1] = '\0';
  *addr = found;
  return Lookup::kFound;
}

bool lookup_address(const Address& addr, char* name, int size) {
  ++fake_net.reverse_lookups;
  fake_net.trace.push_back("lookup");
  const auto it = fake_net.addresses.find(addr);
  if (it == fake_net.addresses.end()) return false;
  std::strncpy(name, it->second.c_str(), static_cast<size_t>(size) - 1);
  name[size - 1] = '\0';
  return true;
}

bool lookup_addresses(const Address* addrs, int count, char (*names)[kLookupNameSize],
                      bool* found) {
  // Counted and traced here, one per address; the lookups themselves run
  // as the real layer runs them, on threads, from a copy of the names (a
  // lookup that a stop leaves behind must not read a FakeNet that the next
  // test has made anew).
  struct Table {
    std::map<Address, std::string> names;
    std::map<Address, int64_t> slow;
  };
  const auto table = std::make_shared<const Table>(Table{fake_net.addresses, fake_net.slow_addresses});
  for (int i = 0; i < count && i < kMaxLookups; ++i) {
    ++fake_net.reverse_lookups;
    fake_net.trace.push_back("lookup");
  }
  return run_reverse_lookups(addrs, count, names, found, [table](const Address& addr, char* name, int size) {
    const auto slow = table->slow.find(addr);
    if (slow != table->slow.end()) std::this_thread::sleep_for(std::chrono::milliseconds(slow->second));
    const auto it = table->names.find(addr);
    if (it == table->names.end()) return false;
    std::strncpy(name, it->second.c_str(), static_cast<size_t>(size) - 1);
    name[size - 1] = '\0';
    return true;
  });
}

const char* suspend_privilege() { return nullptr; }

const char* resume_privilege() {
  fake_net.trace.push_back("resume");
  if (fake_net.resume_fails != nullptr) errno = EPERM;
  return fake_net.resume_fails;
}

const char* drop_privilege() {
  fake_net.trace.push_back("drop");
  if (fake_net.drop_fails != nullptr) errno = EPERM;
  return fake_net.drop_fails;
}

const char* drop_privilege_for_good(const ServeAs*) { return drop_privilege(); }

bool started_privileged() { return fake_net.privileged_start; }

bool stderr_is_terminal() { return fake_net.stderr_terminal; }

bool stop_requested() {
  if (stop_signal_arrived()) return true;
  if (fake_net.stop_after_checks < 0) return false;
  if (fake_net.stop_after_checks == 0) return true;
  --fake_net.stop_after_checks;
  return false;
}

bool real_user_is_root() { return fake_net.real_root; }

bool is_local_address(const Address& addr) {
  return std::find(fake_net.local_addresses.begin(), fake_net.local_addresses.end(), addr) !=
         fake_net.local_addresses.end();
}

}  // namespace net
}  // namespace kovrin
