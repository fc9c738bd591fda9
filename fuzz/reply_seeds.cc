// Writes the seeds of reply_fuzz as hex text, one input a file, with a
// comment line per record, built with the one builder of reply datagrams
// that the simulated path and the unit tests use (fake::icmp_error):
//
//   reply_seeds DIR     writes DIR/*.hex (the seeds kept in fuzz/replies)
//
// The runs these seeds describe are the fuzz harness's: destination
// 10.0.2.1, identification base 0xA345 (the fake platform layer's process
// id 0x12345 | 0x8000), probe numbers from 43434.  fuzz/reply_seeds.py
// turns the hex into the fuzzer's binary corpus.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "prober/platform/net_fake.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kIdBase = 0xA345;
constexpr int kSeqBase = 43434;
constexpr int O = 1, X = 2, D = 4, T = 8, C = 16, P = 32, ECHO = 64;

uint32_t addr(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

uint32_t router(int k) { return addr(("10.0.1." + std::to_string(k)).c_str()); }

struct Quote {
  bool icmp = false;
  int protocol = -1;
  int id_base = kIdBase;
};

// A time-exceeded message from `from` for the probe of `index`, after an
// outer header with `options`.
Bytes time_exceeded(uint32_t from, int index, Quote q = {}, const Bytes& options = {}) {
  const Bytes probe = kovrin::fake::quoted_probe(addr("10.0.2.1"), (kSeqBase + index) & 0xFFFF, q.icmp,
                                                 static_cast<uint16_t>(q.id_base + index), q.protocol);
  Bytes d = kovrin::fake::icmp_error(11, 0, from, probe.data(), 20 + static_cast<int>(options.size()));
  std::copy(options.begin(), options.end(), d.begin() + 20);
  return d;
}

struct Record {
  std::string note;
  Bytes bytes;
};

Record record(const Bytes& datagram, int ready_ms, uint32_t arrival_us, const std::string& note,
              int length = -1) {
  const int n = length < 0 ? static_cast<int>(datagram.size()) : length;
  Bytes b = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(ready_ms >> 8),
             static_cast<uint8_t>(ready_ms), static_cast<uint8_t>(arrival_us >> 24),
             static_cast<uint8_t>(arrival_us >> 16), static_cast<uint8_t>(arrival_us >> 8),
             static_cast<uint8_t>(arrival_us)};
  b.insert(b.end(), datagram.begin(), datagram.end());
  return Record{note, b};
}

// Head and tail replies of hops 0..e-1, in arrival order.
std::vector<Record> hops(int e, bool icmp = false) {
  std::vector<Record> out;
  Quote q;
  q.icmp = icmp;
  for (int t = 1; t <= e; ++t) {
    out.push_back(record(time_exceeded(router(t), 2 * t, q), 400, 1000 + t * 100, "head reply of TTL " + std::to_string(t)));
  }
  for (int t = e; t >= 1; --t) {
    out.push_back(record(time_exceeded(router(t), 2 * t + 1, q), 450, 3000 + t * 100, "tail reply of TTL " + std::to_string(t)));
  }
  return out;
}

std::vector<Record> operator+(std::vector<Record> a, const std::vector<Record>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool write(const std::string& dir, const char* name, int options, int e, const std::vector<Record>& records) {
  const std::string path = dir + "/" + name + ".hex";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  std::fprintf(f, "# settings: options 0x%02x, end_pkt_num %d\n%02x %02x\n", options, e, options, e);
  for (const Record& r : records) {
    std::fprintf(f, "# %s\n", r.note.c_str());
    for (size_t i = 0; i < r.bytes.size(); ++i) std::fprintf(f, "%s%02x", i > 0 ? " " : "", r.bytes[i]);
    std::fprintf(f, "\n");
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reply_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  ok &= write(dir, "udp-o-t-echo", O | T | ECHO, 3, hops(3));
  ok &= write(dir, "icmp", O | C, 3, hops(3, true));
  ok &= write(dir, "planetlab-d-x", P | D | X, 2, hops(2));
  const Bytes opts = {1, 1, 1, 0};  // NOP NOP NOP EOL
  Bytes opts40;
  for (int i = 0; i < 10; ++i) opts40.insert(opts40.end(), opts.begin(), opts.end());
  ok &= write(dir, "ip-options", O, 2,
              {record(time_exceeded(router(1), 2, {}, opts), 400, 1100, "head, outer header with options"),
               record(time_exceeded(router(1), 3, {}, opts40), 450, 3100, "tail, 60-byte outer header"),
               record(time_exceeded(router(2), 4), 400, 1200, "head of TTL 2"),
               record(time_exceeded(router(2), 5), 450, 3200, "tail of TTL 2")});
  const Bytes te = time_exceeded(router(1), 2);
  std::vector<Record> cuts;
  for (int n : {0, 1, 19, 20, 21, 28, 47, 48, 51, 52}) {
    cuts.push_back(record(Bytes(te.begin(), te.begin() + n), 400, 1000 + n,
                          "head of TTL 1 cut to " + std::to_string(n) + " bytes"));
  }
  cuts.push_back(record(te, 400, 2000, "length field beyond the input", 600));
  ok &= write(dir, "truncated", O | D, 2, cuts);
  Bytes huge = te;
  huge[0] = 0x4F;
  Bytes huge_room = huge;
  huge_room.resize(huge.size() + 60, 0);
  ok &= write(dir, "huge-header-length", O, 1,
              {record(huge, 400, 1000, "IHL 15 in a 56-byte datagram"),
               record(huge_room, 400, 1100, "IHL 15, room for the quoted header")});
  Quote echo_probe;
  echo_probe.icmp = true;
  echo_probe.protocol = 1;
  Quote other_run;
  other_run.id_base = 0x1111;
  ok &= write(dir, "quoted-echo-probe", O, 3,
              std::vector<Record>{record(time_exceeded(router(3), 2 * 3 + 60 + 3, echo_probe), 400, 1000,
                                         "an echo probe of the run expired: quoted protocol ICMP in UDP mode"),
                                  record(time_exceeded(router(1), 0), 400, 1001, "a load packet expired (index 0)"),
                                  record(time_exceeded(router(1), 2, other_run), 400, 1002,
                                         "another run's identification")} +
                  hops(3));
  ok &= write(dir, "loop-and-route-change", O | D | X, 4,
              hops(2) + std::vector<Record>{
                            record(time_exceeded(router(1), 6), 460, 5000, "router 1 again at TTL 3: a loop"),
                            record(time_exceeded(router(9), 5), 460, 5100, "TTL 2 tail from a second address"),
                            record(time_exceeded(router(2), 5), 460, 5200, "TTL 2 tail again: a duplicate"),
                            record(time_exceeded(router(4), 8), 460, 5300, "head of TTL 4, no tail")});
  ok &= write(dir, "clock-step", O | T, 2,
              {record(time_exceeded(router(1), 2), 400, 1000, "head of TTL 1"),
               record(time_exceeded(router(1), 3), 450, 4000000000u, "tail 4000 s later: a clock step"),
               record(time_exceeded(router(2), 4), 400, 4000000000u, "head of TTL 2, late"),
               record(time_exceeded(router(2), 5), 450, 1200, "tail of TTL 2 before its head")});
  return ok ? 0 : 1;
}
