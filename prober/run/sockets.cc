#include "prober/run/sockets.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "prober/platform/net.h"
#include "prober/run/clock.h"
#include "prober/run/run.h"

namespace kovrin {

std::unique_ptr<Prober> make_prober() {
  std::unique_ptr<Prober> prober(new (std::nothrow) Prober());
  if (prober == nullptr) fatal("malloc");
  return prober;
}

int open_raw_socket(int port, int protocol) {
  const int fd = net::open_raw(protocol);
  if (fd < 0) {
    const int error = errno;
    std::perror("socket");
    if (error == EPERM || error == EACCES) {
      std::fprintf(stderr,
                   "kovrin needs root or the CAP_NET_RAW capability to open "
                   "raw sockets\n");
    }
    std::exit(kExitFailure);
  }
  if (!net::include_header(fd)) fatal("IP_HDRINCL");
  if (port > 0 && !net::bind_port(fd, port)) fatal("bind");
  return fd;
}

void init_sockets(Prober& prober, bool icmp, bool planetlab_raw) {
  ProbeSockets& p = prober.sockets;
  p.send_sock = open_raw_socket(probe_port, icmp ? kProtoIcmp : kProtoUdp);
  p.recv_sock = open_raw_socket(probe_port, planetlab_raw ? kProtoPlanetlab : kProtoIcmp);
  p.arrival_stamps = net::request_timestamps(p.recv_sock);
}

void init_sockets6(Prober& prober, bool planetlab_raw, bool required) {
  ProbeSockets& p = prober.sockets;
  p.send6_sock = net::open_raw6_sender();
  if (p.send6_sock >= 0) {
    p.recv6_protocol = planetlab_raw ? kProtoPlanetlab : kProtoIcmpv6;
    p.recv6_sock = net::open_raw6_receiver(p.recv6_protocol);
    if (p.recv6_sock < 0) {
      const int error = errno;
      net::close_socket(p.send6_sock);
      p.send6_sock = -1;
      errno = error;
    }
  }
  if (p.recv6_sock < 0) {
    p.open6_errno = errno;
    if (required && ipv6_unavailable(prober)) std::exit(kExitFailure);
    return;
  }
  p.arrival_stamps6 = net::request_timestamps(p.recv6_sock);
}

bool ipv6_unavailable(const Prober& prober) {
  const ProbeSockets& p = prober.sockets;
  if (p.recv6_sock >= 0) return false;
  errno = p.open6_errno;
  std::perror("socket (IPv6)");
  if (p.open6_errno == EPERM || p.open6_errno == EACCES) {
    std::fprintf(stderr, "kovrin needs root or the CAP_NET_RAW capability to open raw sockets\n");
  }
  return true;
}

ProbeCheck check_probeable(const Prober& prober, const RunPlan& plan, const Address& dest, char* why, size_t size) {
  const bool v6 = dest.is_ipv6();
  // Its IP header and the UDP or echo header, and with -f -c the echo
  // marker too (shorter echo requests would change the flow's checksum).
  const int least = min_probe_size(dest.family) + (plan.stable_flow && plan.icmp ? 4 : 0);
  if (plan.pkt_size < least) {
    std::snprintf(why, size, "-s %d: must be from %d over %s (its header takes %d bytes)", plan.pkt_size, least,
                  v6 ? "IPv6" : "IPv4", v6 ? kIpv6HeaderSize : kIpv4HeaderSize);
    return ProbeCheck::kPacketTooSmall;
  }
  // The IPv4 sockets are open whenever an IPv4 destination can come up
  // (their failure ends the program); the IPv6 ones may be missing.
  if (v6 && prober.sockets.recv6_sock < 0) {
    std::snprintf(why, size, "socket (IPv6): %s", std::strerror(prober.sockets.open6_errno));
    return ProbeCheck::kNoSockets;
  }
  return ProbeCheck::kProbeable;
}

void init_identity(Prober& p, bool stable_flow) {
  p.ip_id_base = draw_mark(stable_flow, nullptr);
  // One non-zero flow label for every train of the process: spread over
  // the 20 bits from the process id, so that two runs differ.
  const uint32_t label = static_cast<uint32_t>(net::process_id()) * 0x9E3779B1u >> 12;
  p.flow_label = label != 0 ? label : 1;
}

namespace {

// True when the identifications of two trains' marks have one in common.
bool identifications_meet(uint32_t a, uint32_t b) {
  const uint32_t d = static_cast<uint16_t>(a - b);
  return d < static_cast<uint32_t>(kProbeIndexCount) || d > static_cast<uint32_t>(0x10000 - kProbeIndexCount);
}

}  // namespace

uint32_t draw_mark(bool stable_flow, const uint32_t* previous) {
  for (;;) {
    uint32_t mark;
    if (!net::random_bytes(&mark, sizeof mark)) fatal("getrandom");
    if (stable_flow) mark = (mark & 0xFFFF0000u) | stable_id_base(static_cast<uint16_t>(mark));
    if (previous == nullptr || !identifications_meet(mark, *previous)) return mark;
  }
}

void send_probe(Prober& prober, Run& run, Protocol protocol, int32_t index, int32_t length, uint8_t ttl) {
  const ProbeSockets& sockets = prober.sockets;
  SendRecord& sent = run.sent;
  const Address& dest = run.plan.dst_ip;
  net::WallClock now;
  if (!net::read_clock(&now)) fatal(kClockFailure);
  const bool v6 = dest.is_ipv6();
  const ProbeOrigin origin{v6 ? sent.source : run.plan.self_ip, sent.ip_id_base, run.plan.stable_flow,
                           run.plan.stable_flow ? prober.flow_label : 0};
  const int n = build_probe(prober.packet, protocol, index, length, ttl, dest, origin, now);
  const double t = net::to_seconds(now.sec, now.usec);
  if (static_cast<uint32_t>(index) < static_cast<uint32_t>(kProbeIndexCount)) {
    sent.send_time[index] = t;
  }
  if (sent.send_log_count < kProbeIndexCount) {
    sent.send_log[sent.send_log_count++] = t;
  }
  if (!(v6 ? net::send6(sockets.send6_sock, prober.packet, n, dest)
           : net::send(sockets.send_sock, prober.packet, n, dest.ipv4()))) {
    ++sent.send_failures;
    char dotted[kAddressTextSize];
    std::perror(format_address(dest, dotted));
  }
}

void close_sockets(Prober& prober) {
  const ProbeSockets& p = prober.sockets;
  net::close_socket(p.send_sock);
  net::close_socket(p.recv_sock);
  if (p.send6_sock >= 0) net::close_socket(p.send6_sock);
  if (p.recv6_sock >= 0) net::close_socket(p.recv6_sock);
}

}  // namespace kovrin
