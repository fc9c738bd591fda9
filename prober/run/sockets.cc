/*
 * Opens the prober's raw sockets for each address family, sets the values that mark its trains,
 * and sends single probes. A failure to open the IPv4 sockets ends the program. An IPv6 failure
 * leaves the pair closed and stores the error in the transport, where transport_unavailable and
 * check_probeable report it later. send_probe builds every packet in the prober's one shared
 * packet buffer and sends it through the send socket of the destination's family.
 */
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
  // The nothrow form returns null on failure instead of throwing, so running out of memory ends in
  // fatal("malloc").
  std::unique_ptr<Prober> prober(new (std::nothrow) Prober());
  if (prober == nullptr) fatal("malloc");
  return prober;
}

int open_raw_socket(int port, int protocol) {
  const int fd = net::open_raw(protocol);
  if (fd < 0) {
    // Saved before perror, which may change errno; the privilege hint is chosen on this saved
    // value.
    const int error = errno;
    std::perror("socket");
    if (error == EPERM || error == EACCES) {
      std::fprintf(stderr,
                   "kovrin needs root or the CAP_NET_RAW capability to open "
                   "raw sockets\n");
    }
    std::exit(kExitFailure);
  }
  // With IP_HDRINCL the kernel sends the IP header as the probe buffer holds it, rather than
  // writing its own.
  if (!net::include_header(fd)) fatal("IP_HDRINCL");
  if (port > 0 && !net::bind_port(fd, port)) fatal("bind");
  return fd;
}

void init_sockets(Prober& prober, bool icmp, bool planetlab_raw) {
  Transport& t = prober.transport(AddressFamily::kIpv4);
  t.send_sock = open_raw_socket(probe_port, icmp ? kProtoIcmp : kProtoUdp);
  t.recv_protocol = planetlab_raw ? kProtoPlanetlab : kProtoIcmp;
  t.recv_sock = open_raw_socket(probe_port, t.recv_protocol);
  t.arrival_stamps = net::request_timestamps(t.recv_sock);
}

void init_sockets6(Prober& prober, bool planetlab_raw, bool required) {
  Transport& t = prober.transport(AddressFamily::kIpv6);
  t.send_sock = net::open_raw6_sender();
  if (t.send_sock >= 0) {
    t.recv_protocol = planetlab_raw ? kProtoPlanetlab : kProtoIcmpv6;
    t.recv_sock = net::open_raw6_receiver(t.recv_protocol);
    // The sender is closed so the pair is left either fully open or fully closed; errno is
    // restored afterwards so that open_errno keeps the receiver's error, not the close's.
    if (t.recv_sock < 0) {
      const int error = errno;
      net::close_socket(t.send_sock);
      t.send_sock = -1;
      errno = error;
    }
  }
  if (t.recv_sock < 0) {
    t.open_errno = errno;
    // The receive socket is not open here, so transport_unavailable prints the report and returns
    // true.
    if (required && transport_unavailable(t)) std::exit(kExitFailure);
    return;
  }
  t.arrival_stamps = net::request_timestamps(t.recv_sock);
}

bool transport_unavailable(const Transport& t) {
  if (t.recv_sock >= 0) return false;
  // Puts back the stored error so perror prints why the open failed, not the latest errno.
  errno = t.open_errno;
  char label[32];
  std::snprintf(label, sizeof label, "socket (%s)", t.traits->name);
  std::perror(label);
  if (t.open_errno == EPERM || t.open_errno == EACCES) {
    std::fprintf(stderr, "kovrin needs root or the CAP_NET_RAW capability to open raw sockets\n");
  }
  return true;
}

ProbeCheck check_probeable(const Prober& prober, const RunPlan& plan, const Address& dest, char* why, size_t size) {
  const Transport& t = prober.transport(dest.family);
  const FamilyTraits& f = *t.traits;
  // Its IP header and the UDP or echo header, and with -f -c the echo
  // marker too (shorter echo requests would change the flow's checksum).
  const int least = f.least_probe + (plan.stable_flow && plan.icmp ? 4 : 0);
  // For example, with -s 40 over IPv6 the minimum is 48, so the check gives kPacketTooSmall.
  if (plan.pkt_size < least) {
    std::snprintf(why, size, "-s %d: must be from %d over %s (its header takes %d bytes)", plan.pkt_size, least,
                  f.name, f.header_size);
    return ProbeCheck::kPacketTooSmall;
  }
  // The IPv4 sockets are open whenever an IPv4 destination can come up
  // (their failure ends the program); the IPv6 ones may be missing.
  if (t.recv_sock < 0) {
    std::snprintf(why, size, "socket (%s): %s", f.name, std::strerror(t.open_errno));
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
  // The difference of the low 16 bits, taken modulo 65536: for bases 5 and 65530 it is 11, so the
  // ranges meet whenever kProbeIndexCount is above 11.
  const uint32_t d = static_cast<uint16_t>(a - b);
  return d < static_cast<uint32_t>(kProbeIndexCount) || d > static_cast<uint32_t>(0x10000 - kProbeIndexCount);
}

}  // namespace

uint32_t draw_mark(bool stable_flow, const uint32_t* previous) {
  for (;;) {
    uint32_t mark;
    if (!net::random_bytes(&mark, sizeof mark)) fatal("getrandom");
    // Keeps the random high 16 bits and replaces the low 16 with their stable base.
    if (stable_flow) mark = (mark & 0xFFFF0000u) | stable_id_base(static_cast<uint16_t>(mark));
    // Redraws until the new mark is clear of previous; without previous, the first draw is
    // returned.
    if (previous == nullptr || !identifications_meet(mark, *previous)) return mark;
  }
}

void send_probe(Prober& prober, Run& run, Protocol protocol, int32_t index, int32_t length, uint8_t ttl) {
  const Transport& t = prober.transport(run.plan.dst_ip.family);
  SendRecord& sent = run.sent;
  const Address& dest = run.plan.dst_ip;
  net::WallClock now;
  if (!net::read_clock(&now)) fatal(kClockFailure);
  const ProbeOrigin origin{sent.source, sent.ip_id_base, run.plan.stable_flow,
                           run.plan.stable_flow ? prober.flow_label : 0};
  const int n = build_probe(prober.packet, protocol, index, length, ttl, dest, origin, now);
  const double t_sent = net::to_seconds(now.sec, now.usec);
  // The unsigned cast makes negative indices fail this bound as well.
  if (static_cast<uint32_t>(index) < static_cast<uint32_t>(kProbeIndexCount)) {
    sent.send_time[index] = t_sent;
  }
  // Once the log is full, later sends are not logged.
  if (sent.send_log_count < kProbeIndexCount) {
    sent.send_log[sent.send_log_count++] = t_sent;
  }
  // The send time is already recorded; a failed send is counted and reported, and the train goes
  // on.
  if (!net::send(t.send_sock, prober.packet, n, dest)) {
    ++sent.send_failures;
    char dotted[kAddressTextSize];
    std::perror(format_address(dest, dotted));
  }
}

void close_sockets(Prober& prober) {
  // Each transport's send socket, then its receive socket, IPv4 first.
  for (const Transport& t : prober.transports) {
    if (t.send_sock >= 0) net::close_socket(t.send_sock);
    if (t.recv_sock >= 0) net::close_socket(t.recv_sock);
  }
}

}  // namespace kovrin
