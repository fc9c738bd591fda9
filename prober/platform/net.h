// The platform layer: the only code that talks to the socket API, the clock,
// the host and address services and the process credentials.  The probe
// logic above it works on byte buffers and plain values, so the unit tests
// link it with a recording implementation (net_fake.cc) instead of the real
// one (net_posix.cc) and need no privilege.
//
// Functions that can fail leave errno as the failing call set it, so the
// caller can report it with perror and its own label.
#ifndef KOVRIN_PROBER_PLATFORM_NET_H_
#define KOVRIN_PROBER_PLATFORM_NET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "prober/base/address.h"

namespace kovrin::net {

// A wall-clock reading, as gettimeofday gives it.
struct WallClock {
  int64_t sec;
  int64_t usec;
};

// A time of seconds and microseconds, in seconds.
inline double to_seconds(int64_t sec, int64_t usec) {
  return static_cast<double>(sec) + static_cast<double>(usec) / 1000000.0;
}

// Reads the wall clock; false on failure.
bool read_clock(WallClock* now);

// Reads a monotonic clock in seconds from an arbitrary start; false on
// failure.
bool read_monotonic(double* seconds);

// The process id.
int process_id();

// Fills size bytes at out from the platform's source of random numbers,
// which nobody can predict from outside the process (getrandom,
// arc4random_buf); false, with errno, when it cannot be read.
bool random_bytes(void* out, size_t size);

// Pauses for usec microseconds (the pause before the train, a share of the
// pause between two trains).  An interrupted pause is not resumed.
void pause_usec(int usec);

// Opens an IPv4 raw socket of the given protocol; -1 on failure.
int open_raw(int protocol);

// Sets IP_HDRINCL: the program supplies every IP header itself.
bool include_header(int fd);

// Binds fd to the IPv4 wildcard address and port.
bool bind_port(int fd, int port);

// Asks for kernel arrival times on fd where the platform offers them; true
// when it does.  Failure is harmless: receive() then reports no time.
bool request_timestamps(int fd);

// Blocks until fd has a datagram to read (true) or the monotonic clock of
// read_monotonic reaches deadline (false).  A signal does not end the wait
// early; a clock that cannot be read ends it as readable, so that the
// caller's own reading reports the failure.
bool wait_readable(int fd, double deadline);

// The same for several descriptors (count at most 4): true as soon as one
// of them has a datagram to read.
bool wait_readable_any(const int* fds, int count, double deadline);

// The source address this host would use towards dest, of dest's family
// (a datagram socket connected to it, no packet sent): what the kernel puts
// into a probe sent without a source of its own.  False when there is no
// route.
bool route_source(const Address& dest, Address* source);

// Sends the first length bytes of packet, a whole datagram of dest's
// family, to dest.  IPv4: the header has the total length and the
// identification in host byte order, and the send adapts it to what the
// platform's raw sockets expect, so it may rewrite header bytes in place.
// False when the send failed.
bool send(int fd, uint8_t* packet, int length, const Address& dest);

// One non-blocking receive from a raw socket of the given family: a single
// system call whether or not a datagram is waiting.  Returns the length of
// the datagram as it was on the wire (at most capacity bytes are stored),
// or 0 when nothing was read.  *arrival is the kernel's arrival time in
// seconds when the platform gave one, else 0.0.
// An IPv6 socket gives the message without its IPv6 header: the message
// goes to buffer + 40, and a header of 40 bytes in front of it carries what
// the datagram's header held that the socket tells (version 6, the payload
// length, the sender's address as source, and as next header `protocol`,
// the one fd was opened for: a raw socket receives the datagrams of its own
// protocol only).  An IPv4 socket gives the whole datagram; protocol is
// not read.
int receive(int fd, AddressFamily family, uint8_t protocol, uint8_t* buffer, int capacity, double* arrival);

// IPv6.  The program writes every IPv6 header itself too: the hop limit of
// each probe and the flow label are fields of the header it builds.
//
// Opens the IPv6 raw socket that sends whole IPv6 datagrams (header
// included); -1 on failure, with errno (ENOPROTOOPT where the platform's
// raw sockets do not take a supplied IPv6 header).
int open_raw6_sender();

// Opens an IPv6 raw socket that receives the given protocol; for ICMPv6 it
// passes only time-exceeded messages and echo replies.  -1 on failure.
int open_raw6_receiver(int protocol);


// False when the platform's raw sockets put an identification of their own
// in place of id (they do for 0), so that a reply cannot quote it.
bool keeps_identification(uint16_t id);

void close_socket(int fd);

// gethostname into name (size bytes); false on failure.
bool host_name(char* name, int size);

// The local address that an unbound, unconnected stream socket reports
// through getsockname: the wildcard address on the usual platforms.  0 when
// either call fails.
uint32_t unbound_stream_address();

// What a forward lookup came to.
enum class Lookup {
  kFound,
  kNoSuchName,   // the name has no address (of the family asked for): asking
                 // again gives the same
  kFailed,       // no answer for now (a resolver timeout, a server failure)
  kInterrupted,  // a stop was requested (stop_requested) before the answer
};

// Forward lookup of a host name, of both families at once: its official name
// (size bytes, always terminated) and its first address of the family want
// (kIpv4 or kIpv6); for kNone its first IPv4 address, or its first IPv6
// address when it has no IPv4 one.  While it waits for the resolver it
// checks stop_requested() several times a second and, when a stop is asked
// for, abandons the lookup and returns kInterrupted.
// An IPv6 answer keeps its family even when it is the unspecified address
// ::, which Address otherwise holds as none.
Lookup lookup_name(const char* host, AddressFamily want, char* name, int size, Address* addr);

// Reverse lookup of an address (none is looked up as 0.0.0.0): the official
// name of its entry.  False when nothing was found.
bool lookup_address(const Address& addr, char* name, int size);

// Room for a name of lookup_addresses, terminator included (longer names
// are cut), and the most addresses it takes at once.
constexpr int kLookupNameSize = 256;
constexpr int kMaxLookups = 51;

// Reverse lookups of count addresses (as lookup_address; count at most
// kMaxLookups, the caller passes each address once), run concurrently:
// found[i] tells whether a name was found for addrs[i], and names[i] then
// holds it.  Costs about as long as the slowest single lookup, not their
// sum.  Returns true when every lookup finished; false when a stop was
// requested (stop_requested, looked at several times a second while
// lookups are pending) first: it then returns at once, with found[i]
// false for each lookup not finished, which runs on to its end on its own
// and writes nowhere the caller sees.
bool lookup_addresses(const Address* addrs, int count, char (*names)[kLookupNameSize],
                      bool* found);

// Privilege.  A set-user-ID or set-group-ID start runs with the real ids as
// the effective ones (suspend) except around the opening of the raw sockets
// (resume); once they are open, drop_privilege gives up the raised ids (and,
// on Linux, every capability of a non-root user) for good, checks that they
// cannot be regained and marks the process as not dumpable.  Each returns
// nullptr on success, or the name of the system call that failed, with
// errno as that call left it.
const char* suspend_privilege();
const char* resume_privilege();
const char* drop_privilege();

// The user a long-running program started by root becomes.
struct ServeAs {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // its supplementary groups
};

// For a program that keeps running long after its raw sockets are open
// and never needs privilege again: what drop_privilege does, and besides,
// whoever the user is, no capability is left.  A process whose real user
// is root first empties its capability bounding set and becomes `as`
// (groups, group, user; a null or root `as` fails with EPERM); any other
// clears its ambient set and, where it may, its bounding set.  Then every
// capability set (effective, permitted, inheritable, ambient) is read back
// empty, and neither root's user id nor the start's ids can be taken back.
const char* drop_privilege_for_good(const ServeAs* as);

// True when the program was started with raised privilege: from a
// set-user-ID or set-group-ID file, or with file capabilities.
bool started_privileged();

// True when the real user is root.
bool real_user_is_root();

// True when addr (IPv4 or IPv6) is an address of one of this host's
// interfaces.  False also when the interfaces cannot be listed.
bool is_local_address(const Address& addr);

// True when standard error is a terminal (a survey's progress goes there).
bool stderr_is_terminal();

// Where standard output goes, seen from the file open at fd (a campaign
// appending to the output it resumes, fd the resumed file's descriptor,
// standard input's for "-"): the two open files themselves are compared
// (fstat: the same device and inode), never a path looked up again, and
// standard output's own O_APPEND flag tells appending from overwriting.
enum class OutputTo {
  kElsewhere,
  kFileAppending,    // that file, opened for appending (>>)
  kFileOverwriting,  // that file, written from where it was opened (>, 1<>)
};
OutputTo stdout_goes_to(int fd);

// The path of the regular file open at fd (standard output, standard
// input), for a message that names it: the name the system keeps for the
// open file, taken only when that path still leads to the very file (the
// same device and inode).  Otherwise false, with *kind saying what fd is
// ("a pipe", "a terminal", "a socket", "a device", "a file without a
// name", "closed").
bool file_path_of(int fd, char* path, size_t size, const char** kind);

// Writes the bytes to standard output with as few write calls as the
// system allows (one, for a regular file), past stdio's buffer; false, with
// errno, when a write failed.  A standard output that is non-blocking and
// full (a pipe whose reader is slow) is waited for until it takes more:
// only a real failure ends the write (EPIPE once the reader has gone,
// with ignore_broken_pipe).
bool write_stdout(const char* data, size_t size);

// From now on a write to a pipe or socket whose reader has gone fails with
// EPIPE, which the program reports as its write error, instead of ending
// the program silently with SIGPIPE.
void ignore_broken_pipe();

// From now on SIGINT and SIGTERM only ask the program to stop (system calls
// they interrupt are restarted): it does so at its next stop_requested()
// check.  A campaign checks between trains, during the pause between them
// and during a name lookup.
void catch_stop_signals();
bool stop_requested();

}  // namespace kovrin::net

#endif  // KOVRIN_PROBER_PLATFORM_NET_H_
