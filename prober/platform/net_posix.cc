// The platform layer on POSIX systems with BSD sockets: Linux, and FreeBSD
// behind #ifdef.
#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#endif
#ifdef __FreeBSD__
#include <stdlib.h>  // arc4random_buf
#include <sys/param.h>
#include <sys/procctl.h>
#endif

#include "prober/platform/net.h"
#include "prober/platform/net_process.h"

namespace kovrin::net {

bool read_clock(WallClock* now) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return false;
  now->sec = tv.tv_sec;
  now->usec = tv.tv_usec;
  return true;
}

bool read_monotonic(double* seconds) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  return true;
}

int process_id() { return static_cast<int>(getpid()); }

bool random_bytes(void* out, size_t size) {
#if defined(__linux__)
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = getrandom(bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
#else
  arc4random_buf(out, size);
  return true;
#endif
}

void pause_usec(int usec) {
  timeval timeout = {usec / 1000000, usec % 1000000};
  select(0, nullptr, nullptr, nullptr, &timeout);
}

int open_raw(int protocol) { return socket(AF_INET, SOCK_RAW, protocol); }

bool include_header(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) == 0;
}

bool bind_port(int fd, int port) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool request_timestamps(int fd) {
#ifdef SO_TIMESTAMP
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0;
#else
  (void)fd;
  return false;
#endif
}

bool wait_readable(int fd, double deadline) { return wait_readable_any(&fd, 1, deadline); }

bool wait_readable_any(const int* fds, int count, double deadline) {
  pollfd p[4];
  count = std::min(count, 4);
  for (int i = 0; i < count; ++i) p[i] = {fds[i], POLLIN, 0};
  for (;;) {
    double now;
    if (!read_monotonic(&now)) return true;
    if (now >= deadline) return false;
    // Rounded up: a wait that ends a little early would only poll again.
    const int ms = static_cast<int>(std::ceil((deadline - now) * 1000.0));
    const int r = poll(p, static_cast<nfds_t>(count), ms);
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // a failure is the receive's to find
  }
}

namespace {

// The socket address of addr (IPv4 or IPv6) and port; returns its length.
socklen_t socket_address(const Address& addr, int port, sockaddr_storage* storage) {
  std::memset(storage, 0, sizeof *storage);
  if (addr.is_ipv6()) {
    sockaddr_in6 sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa.sin6_addr, addr.bytes, 16);
    std::memcpy(storage, &sa, sizeof sa);
    return sizeof sa;
  }
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = addr.ipv4();
  std::memcpy(storage, &sa, sizeof sa);
  return sizeof sa;
}

bool send_ipv4(int fd, uint8_t* packet, int length, uint32_t dest) {
#if defined(__FreeBSD__) && __FreeBSD_version >= 1100030
  // From 11.0 on, FreeBSD takes the total length and the fragment field of a
  // supplied header in network byte order; before, in host order as written.
  uint16_t total, frag;
  std::memcpy(&total, packet + 2, 2);
  std::memcpy(&frag, packet + 6, 2);
  total = htons(total);
  frag = htons(frag);
  std::memcpy(packet + 2, &total, 2);
  std::memcpy(packet + 6, &frag, 2);
#endif
  // Linux needs nothing: with IP_HDRINCL it always writes the total length
  // and the header checksum itself, and fills in the identification and
  // the source address when they are 0.
  sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dest;
  return sendto(fd, packet, static_cast<size_t>(length), 0,
                reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
}

bool send_ipv6(int fd, const uint8_t* packet, int length, const Address& dest) {
  sockaddr_in6 to;
  std::memset(&to, 0, sizeof to);
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, dest.bytes, 16);
  return sendto(fd, packet, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
}

// One non-blocking recvmsg into buffer (capacity bytes), the sender's
// address into from (from_size bytes), the kernel's arrival stamp into
// *arrival (0.0 without one).  recvmsg rather than recvfrom only to get the
// stamp; when nothing is waiting it returns EAGAIN at the same cost.
ssize_t receive_stamped(int fd, uint8_t* buffer, int capacity, void* from, socklen_t from_size,
                        double* arrival) {
  iovec iov = {buffer, static_cast<size_t>(capacity)};
  alignas(cmsghdr) char control[64];
  msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_name = from;
  msg.msg_namelen = from_size;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  *arrival = 0.0;
  if (n <= 0) return 0;
#ifdef SCM_TIMESTAMP
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
        c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      timeval tv;
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      *arrival = to_seconds(tv.tv_sec, tv.tv_usec);
    }
  }
#endif
  return n;
}

int receive_ipv4(int fd, uint8_t* buffer, int capacity, double* arrival) {
  sockaddr_in from;
  const ssize_t n = receive_stamped(fd, buffer, capacity, &from, sizeof from, arrival);
  return n > capacity ? capacity : static_cast<int>(n);
}

}  // namespace

int open_raw6_sender() {
#ifdef IPV6_HDRINCL
  // A raw socket of protocol IPPROTO_RAW takes the header with the data;
  // the option says so where it is not the default.
  const int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_HDRINCL, &on, sizeof on) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
#else
  errno = ENOPROTOOPT;
  return -1;
#endif
}

int open_raw6_receiver(int protocol) {
  const int fd = socket(AF_INET6, SOCK_RAW, protocol);
  if (fd < 0 || protocol != IPPROTO_ICMPV6) return fd;
  // Every ICMPv6 message of the host reaches a raw ICMPv6 socket: let the
  // kernel keep all but the three kinds the capture reads.
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

namespace {

int receive_ipv6(int fd, uint8_t protocol, uint8_t* buffer, int capacity, double* arrival) {
  constexpr int kHeader = 40;
  *arrival = 0.0;
  if (capacity <= kHeader) return 0;
  sockaddr_in6 from;
  std::memset(&from, 0, sizeof from);
  const ssize_t n = receive_stamped(fd, buffer + kHeader, capacity - kHeader, &from, sizeof from, arrival);
  if (n <= 0) return 0;
  std::memset(buffer, 0, kHeader);
  buffer[0] = 0x60;
  const size_t payload = static_cast<size_t>(n) > 0xFFFF ? 0xFFFF : static_cast<size_t>(n);
  buffer[4] = static_cast<uint8_t>(payload >> 8);
  buffer[5] = static_cast<uint8_t>(payload);
  // What the socket's protocol is, never ICMPv6 on the strength of the
  // bytes: only an ICMPv6 socket's datagrams passed its type filter and the
  // kernel's checksum test.
  buffer[6] = protocol;
  std::memcpy(buffer + 8, &from.sin6_addr, 16);
  const ssize_t total = n + kHeader;
  return total > capacity ? capacity : static_cast<int>(total);
}

}  // namespace

bool send(int fd, uint8_t* packet, int length, const Address& dest) {
  if (dest.is_ipv6()) return send_ipv6(fd, packet, length, dest);
  return send_ipv4(fd, packet, length, dest.ipv4());
}

int receive(int fd, AddressFamily family, uint8_t protocol, uint8_t* buffer, int capacity, double* arrival) {
  if (family == AddressFamily::kIpv6) return receive_ipv6(fd, protocol, buffer, capacity, arrival);
  return receive_ipv4(fd, buffer, capacity, arrival);
}

bool route_source(const Address& dest, Address* source) {
  sockaddr_storage to;
  const socklen_t to_length = socket_address(dest, 9, &to);  // any port: connect only picks the route
  const int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_storage local;
  socklen_t len = sizeof local;
  const bool found = connect(fd, reinterpret_cast<sockaddr*>(&to), to_length) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  if (!found || local.ss_family != to.ss_family) return false;
  if (local.ss_family == AF_INET6) {
    sockaddr_in6 sa;
    std::memcpy(&sa, &local, sizeof sa);
    *source = Address::ipv6(reinterpret_cast<const uint8_t*>(&sa.sin6_addr));
  } else {
    sockaddr_in sa;
    std::memcpy(&sa, &local, sizeof sa);
    *source = Address(sa.sin_addr.s_addr);
  }
  return !source->none();
}

bool keeps_identification(uint16_t id) {
  // Linux and FreeBSD both fill in an identification of their own when a
  // supplied header carries 0.
  return id != 0;
}

void close_socket(int fd) { close(fd); }

bool host_name(char* name, int size) {
  return gethostname(name, static_cast<size_t>(size)) == 0;
}

uint32_t unbound_stream_address() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  uint32_t result = 0;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    result = addr.sin_addr.s_addr;
  }
  close(fd);
  return result;
}

namespace {

void copy_name(const char* from, char* name, int size) {
  std::strncpy(name, from, static_cast<size_t>(size) - 1);
  name[size - 1] = '\0';
}

}  // namespace

namespace {

// One forward lookup, shared by the thread that runs it and the one that
// waits for it; the waiter may give up and leave it to the worker.
struct NameLookup {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::string host;
  AddressFamily want = AddressFamily::kNone;
  Lookup result = Lookup::kFailed;
  std::string name;
  Address addr;
};

// The first address of the list of the family want (kNone: IPv4, else
// IPv6); false when it has none.
bool first_address(const addrinfo* list, AddressFamily want, Address* addr) {
  const bool ipv4 = want != AddressFamily::kIpv6;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr) continue;
    if (ipv4 && a->ai_family == AF_INET && a->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      sockaddr_in sin;
      std::memcpy(&sin, a->ai_addr, sizeof sin);
      *addr = Address(sin.sin_addr.s_addr);
      return true;
    }
    if (!ipv4 && a->ai_family == AF_INET6 &&
        a->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, a->ai_addr, sizeof sin6);
      *addr = Address::ipv6(sin6.sin6_addr.s6_addr);
      addr->family = AddressFamily::kIpv6;  // :: too, so that it is refused as IPv6's
      return true;
    }
  }
  return want == AddressFamily::kNone && first_address(list, AddressFamily::kIpv6, addr);
}

void run_lookup(NameLookup& job) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;      // both families; first_address picks
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  const int error = getaddrinfo(job.host.c_str(), nullptr, &hints, &list);
  Lookup result = Lookup::kFailed;
  std::string name;
  Address addr;
  if (error == 0 && list != nullptr) {
    if (first_address(list, job.want, &addr)) {
      name = list->ai_canonname != nullptr ? list->ai_canonname : job.host;
      result = Lookup::kFound;
    } else {
      result = Lookup::kNoSuchName;  // addresses, but none of the family asked for
    }
  } else if (error == EAI_NONAME
#ifdef EAI_NODATA
             || error == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
             || error == EAI_ADDRFAMILY
#endif
  ) {
    // The name servers answered: there is no such name, or no address
    // for it.  Anything else (EAI_AGAIN, EAI_FAIL, a system error)
    // says nothing about the name and may go another way later.
    result = Lookup::kNoSuchName;
  }
  if (list != nullptr) freeaddrinfo(list);
  const std::lock_guard<std::mutex> lock(job.mutex);
  job.result = result;
  job.name = std::move(name);
  job.addr = addr;
  job.done = true;
  job.answered.notify_all();
}

}  // namespace

Lookup lookup_name(const char* host, AddressFamily want, char* name, int size, Address* addr) {
  // The resolver may wait for many seconds; on a thread of its own the
  // lookup leaves this one free to notice a stop request.
  const auto job = std::make_shared<NameLookup>();
  job->host = host;
  job->want = want;
  std::thread worker;
  try {
    worker = std::thread([job] { run_lookup(*job); });
  } catch (const std::system_error&) {
    run_lookup(*job);
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  while (!job->done) {
    if (stop_requested()) {
      lock.unlock();
      worker.detach();  // it ends on its own; the program is about to
      return Lookup::kInterrupted;
    }
    job->answered.wait_for(lock, std::chrono::milliseconds(100));
  }
  lock.unlock();
  if (worker.joinable()) worker.join();
  if (job->result == Lookup::kFound) {
    copy_name(job->name.c_str(), name, size);
    *addr = job->addr;
  }
  return job->result;
}

bool lookup_address(const Address& addr, char* name, int size) {
  const hostent* entry = addr.is_ipv6() ? gethostbyaddr(addr.bytes, 16, AF_INET6)
                                        : gethostbyaddr(addr.bytes, 4, AF_INET);
  if (entry == nullptr || entry->h_name == nullptr) return false;
  copy_name(entry->h_name, name, size);
  return true;
}

namespace {

// One reverse lookup through getnameinfo, which is safe to call from several
// threads at once; only a name counts, never the address as text.
bool lookup_one(const Address& addr, char* name, int size) {
  sockaddr_storage storage;
  const socklen_t length = socket_address(addr, 0, &storage);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr,
                  0, NI_NAMEREQD) != 0) {
    return false;
  }
  copy_name(host, name, size);
  return true;
}

}  // namespace

bool lookup_addresses(const Address* addrs, int count, char (*names)[kLookupNameSize],
                      bool* found) {
  // getnameinfo cannot be told to give up: a stop leaves the lookups that
  // wait for a silent name server to end on their own.
  return run_reverse_lookups(addrs, count, names, found, lookup_one);
}

namespace {

// Ids at start-up: the real ones and the effective ones a set-user-ID or
// set-group-ID file gave.
struct Ids {
  bool known = false;
  uid_t real_uid = 0;
  uid_t start_euid = 0;
  gid_t real_gid = 0;
  gid_t start_egid = 0;
};
Ids ids;

#ifdef __linux__
// Makes the effective capabilities those permitted (raise) or none (lower).
// A file capability (cap_net_raw) thus stays out of use, like a set-user-ID
// root, until the raw sockets are opened.
const char* set_effective_capabilities(bool raise) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  if (syscall(SYS_capget, &header, data) != 0) return "capget";
  for (auto& d : data) d.effective = raise ? d.permitted : 0;
  if (syscall(SYS_capset, &header, data) != 0) return "capset";
  return nullptr;
}

// Clears every capability of the process: what a file capability granted
// is needed only to open the raw sockets.
const char* clear_capabilities() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  std::memset(data, 0, sizeof data);
  if (syscall(SYS_capset, &header, data) != 0) return "capset";
  std::memset(data, 0xff, sizeof data);
  if (syscall(SYS_capget, &header, data) != 0) return "capget";
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      errno = EPERM;
      return "capget (capabilities left after capset)";
    }
  }
  return nullptr;
}
#endif

// After the drop nothing may be dumped or traced that still holds what the
// privileged start read or opened.
const char* forbid_dumps() {
#if defined(__linux__)
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "prctl";
#elif defined(__FreeBSD__)
  int mode = PROC_TRACE_CTL_DISABLE;
  if (procctl(P_PID, getpid(), PROC_TRACE_CTL, &mode) != 0) return "procctl";
#endif
  return nullptr;
}

}  // namespace

const char* suspend_privilege() {
  ids.known = true;
  ids.real_uid = getuid();
  ids.start_euid = geteuid();
  ids.real_gid = getgid();
  ids.start_egid = getegid();
  // Group first: lowering the user id could take the right to change it.
  if (ids.start_egid != ids.real_gid && setegid(ids.real_gid) != 0) return "setegid";
  if (ids.start_euid != ids.real_uid && seteuid(ids.real_uid) != 0) return "seteuid";
#ifdef __linux__
  if (ids.real_uid != 0) return set_effective_capabilities(false);
#endif
  return nullptr;
}

const char* resume_privilege() {
  if (!ids.known) return nullptr;
  if (ids.start_euid != ids.real_uid && seteuid(ids.start_euid) != 0) return "seteuid";
  if (ids.start_egid != ids.real_gid && setegid(ids.start_egid) != 0) return "setegid";
#ifdef __linux__
  if (ids.real_uid != 0) return set_effective_capabilities(true);
#endif
  return nullptr;
}

const char* drop_privilege() {
  if (!ids.known) {
    if (const char* call = suspend_privilege()) return call;
  }
  const uid_t uid = ids.real_uid;
  const gid_t gid = ids.real_gid;
  // Setting real, effective and saved ids to the real one is allowed
  // without privilege, and it leaves nothing to return to.
  if (ids.start_egid != gid && setresgid(gid, gid, gid) != 0) return "setresgid";
  if (ids.start_euid != uid && setresuid(uid, uid, uid) != 0) return "setresuid";
#ifdef __linux__
  if (uid != 0) {
    if (const char* call = clear_capabilities()) return call;
  }
#endif
  // Check that the drop took and cannot be undone.
  uid_t r, e, saved;
  if (getresuid(&r, &e, &saved) != 0) return "getresuid";
  if (r != uid || e != uid || saved != uid) {
    errno = EPERM;
    return "getresuid (a raised user id is left)";
  }
  gid_t gr, ge, gsaved;
  if (getresgid(&gr, &ge, &gsaved) != 0) return "getresgid";
  if (gr != gid || ge != gid || gsaved != gid) {
    errno = EPERM;
    return "getresgid (a raised group id is left)";
  }
  if (ids.start_euid != uid && (setuid(ids.start_euid) == 0 || seteuid(ids.start_euid) == 0)) {
    errno = EPERM;
    return "seteuid (the raised user id could be taken back)";
  }
  if (uid != 0 && ids.start_egid != gid &&
      (setgid(ids.start_egid) == 0 || setegid(ids.start_egid) == 0)) {
    errno = EPERM;
    return "setegid (the raised group id could be taken back)";
  }
  return forbid_dumps();
}

namespace {

#ifdef __linux__
// The highest capability number the kernel knows.
int last_capability() {
  static int last = [] {
    int cap = CAP_LAST_CAP;
    if (FILE* f = std::fopen("/proc/sys/kernel/cap_last_cap", "r")) {
      if (std::fscanf(f, "%d", &cap) != 1) cap = CAP_LAST_CAP;
      std::fclose(f);
    }
    // Probing covers a kernel whose /proc cannot be read.
    while (prctl(PR_CAPBSET_READ, cap + 1, 0, 0, 0) >= 0) ++cap;
    return cap;
  }();
  return last;
}

// Empties the bounding set (which takes CAP_SETPCAP: with must_succeed
// false, a process without it keeps its bounding set) and the ambient set.
const char* empty_bounding_and_ambient(bool must_succeed) {
  for (int cap = 0; cap <= last_capability(); ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) <= 0) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && (must_succeed || errno != EPERM)) return "prctl(PR_CAPBSET_DROP)";
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return "prctl(PR_CAP_AMBIENT_CLEAR_ALL)";
  }
  return nullptr;
}

// Clears every capability set the process may and reads each back: all
// empty (the bounding set only when bounding_too).
const char* check_no_capabilities(bool bounding_too) {
  if (const char* call = clear_capabilities()) return call;
  for (int cap = 0; cap <= last_capability(); ++cap) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) > 0) {
      errno = EPERM;
      return "prctl(PR_CAP_AMBIENT_IS_SET) (an ambient capability is left)";
    }
    if (bounding_too && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) > 0) {
      errno = EPERM;
      return "prctl(PR_CAPBSET_READ) (the bounding set is not empty)";
    }
  }
  return nullptr;
}
#endif

// Becomes the user `as` for good, from root: groups first, while changing
// them is still allowed.
const char* become(const ServeAs& as) {
  std::vector<gid_t> groups(as.groups.begin(), as.groups.end());
  if (setgroups(groups.size(), groups.data()) != 0) return "setgroups";
  if (setresgid(as.gid, as.gid, as.gid) != 0) return "setresgid";
  if (setresuid(as.uid, as.uid, as.uid) != 0) return "setresuid";
  uid_t r, e, saved;
  if (getresuid(&r, &e, &saved) != 0) return "getresuid";
  if (r != as.uid || e != as.uid || saved != as.uid) {
    errno = EPERM;
    return "getresuid (the user was not changed)";
  }
  gid_t gr, ge, gsaved;
  if (getresgid(&gr, &ge, &gsaved) != 0) return "getresgid";
  if (gr != as.gid || ge != as.gid || gsaved != as.gid) {
    errno = EPERM;
    return "getresgid (the group was not changed)";
  }
  if (setuid(0) == 0 || seteuid(0) == 0) {
    errno = EPERM;
    return "setuid (root's user id could be taken back)";
  }
  if (setgid(0) == 0 || setegid(0) == 0) {
    errno = EPERM;
    return "setgid (root's group id could be taken back)";
  }
  return nullptr;
}

}  // namespace

const char* drop_privilege_for_good(const ServeAs* as) {
  if (!ids.known) {
    if (const char* call = suspend_privilege()) return call;
  }
  if (ids.real_uid != 0) {
#ifdef __linux__
    if (const char* call = empty_bounding_and_ambient(false)) return call;
#endif
    if (const char* call = drop_privilege()) return call;
#ifdef __linux__
    return check_no_capabilities(false);
#else
    return nullptr;
#endif
  }
  if (as == nullptr || as->uid == 0) {
    errno = EPERM;
    return "setresuid (no user but root to become)";
  }
#ifdef __linux__
  if (const char* call = empty_bounding_and_ambient(true)) return call;
#endif
  if (const char* call = become(*as)) return call;
#ifdef __linux__
  if (const char* call = check_no_capabilities(true)) return call;
#endif
  return forbid_dumps();
}

bool started_privileged() {
#if defined(__linux__)
  // Set by the kernel at exec for set-user-ID, set-group-ID and
  // file-capability starts alike.
  return getauxval(AT_SECURE) != 0;
#else
  return issetugid() != 0;
#endif
}

bool real_user_is_root() { return (ids.known ? ids.real_uid : getuid()) == 0; }

bool is_local_address(const Address& addr) {
  if (addr.none()) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && !addr.is_ipv6()) {
      sockaddr_in sin;
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      found = sin.sin_addr.s_addr == addr.ipv4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && addr.is_ipv6()) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
      found = std::memcmp(sin6.sin6_addr.s6_addr, addr.bytes, 16) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool stop_requested() { return stop_signal_arrived(); }

}  // namespace kovrin::net
