// The prefix-to-AS table: which autonomous system originates the prefix
// that holds a router's address, read once from a file (--as-table) and
// looked up for every hop of a report.
//
// A table is either text, one prefix a line:
//
//   PREFIX<ws>LENGTH<ws>ORIGIN      192.0.2.0	24	64500
//   PREFIX/LENGTH<ws>ORIGIN         2001:db8::/32 64501
//
// or an MRT RIB dump (TABLE_DUMP_V2 or TABLE_DUMP), read through Debian's
// bgpdump.  The form is told by the content, a gzip or bzip2 file by the
// content inside.
//
// ORIGIN is one AS number, or several origins joined with '_' (a prefix
// that more than one AS announces: "64500_64501"), where each origin is one
// AS or an AS set, the origin of an aggregated route, written "{64501,64502}"
// or bare as "64501,64502": "64500_{64501,64502}" is announced by 64500,
// and by an aggregate of 64501 and 64502.  AS numbers are 1 to 4294967294
// (0 and 4294967295 are reserved and never an origin); "AS64500" is taken
// as well.  Blank lines and lines whose first non-blank character is '#'
// are passed over; a '#' after the fields starts a comment too.
//
// A prefix given on more than one line keeps every origin of every line: the
// origins are merged into one multi-origin, as an MRT dump's peers that see
// different origins are, and LoadReport counts and names the repeats.  A
// line that is not usable (a bad address, a length out of range for its
// family, host bits set beyond the length, a bad AS number, a missing or
// extra field) is counted and the first few are named; the rest of the file
// is still read.
#ifndef KOVRIN_PROBER_BASE_AS_TABLE_H_
#define KOVRIN_PROBER_BASE_AS_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prober/base/address.h"

namespace kovrin {

// The origin of a prefix, kept in one canonical form so that equal origins
// compare (and are stored) equal: the single ASes in ascending order, then
// the AS sets, each set's members ascending and the sets in ascending
// order of their members; a member repeated is kept once.
struct AsOrigin {
  // One part of the origin: asns[first, first + count); a set is an AS set
  // (even of one AS), otherwise count is 1 and the part is one AS.
  struct Part {
    uint32_t first = 0;
    uint32_t count = 0;
    bool set = false;
    friend bool operator==(const Part&, const Part&) = default;
  };
  // Every AS number of the origin, part after part: the one AS, the ASes
  // of a multi-origin prefix, or the members of an AS set.
  std::vector<uint32_t> asns;
  // True when the whole origin is one AS set ("{64500,64501}").
  bool as_set = false;
  // The parts in order; more than one for a multi-origin prefix.
  std::vector<Part> parts;

  bool multi_origin() const { return parts.size() > 1; }
  friend bool operator==(const AsOrigin&, const AsOrigin&) = default;
};

// Why an address that no prefix of the table covers has no AS: the special
// ranges of both families (the table as_table.cc names them), or global.
// A table may still map a special range (a lab's or an enterprise's own
// table maps its private space): the lookup's origin then says so.
enum class AddressScope : uint8_t {
  kGlobal,         // routed on the Internet: no AS only if the table lacks it
  kPrivate,        // 10/8, 172.16/12, 192.168/16
  kShared,         // 100.64/10, the carriers' NAT space
  kDocumentation,  // 192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32, 3fff::/20
  kBenchmarking,   // 198.18/15, 2001:2::/48
  kLoopback,       // 127/8, ::1
  kLinkLocal,      // 169.254/16, fe80::/10
  kUniqueLocal,    // fc00::/7
  kMulticast,      // 224/4, ff00::/8
  kReserved,       // 0/8, 240/4 and broadcast, IPv6 outside 2000::/3 and the above, the unspecified address
};

// The word for a scope as as_text writes it: "private", "shared",
// "documentation", "benchmarking", "loopback", "link-local",
// "unique-local", "multicast", "reserved", and "unknown" for global.
const char* scope_word(AddressScope scope);

// One address looked up.
struct AsLookup {
  const AsOrigin* origin = nullptr;  // the longest prefix's origin; null when none covers the address
  int prefix_len = -1;               // that prefix's length; -1 when none
  AddressScope scope = AddressScope::kGlobal;  // the address's scope, whether covered or not
};

// The lookup as one word for reports: "AS64500", "AS64500_64501" (a
// multi-origin prefix), "AS{64500,64501}" (an AS set),
// "AS64500_{64501,64502}" (both), and for an address that no prefix covers
// the scope's word (scope_word): "private", ..., or "unknown" for a global
// address that the table does not cover.
std::string as_text(const AsLookup& lookup);

// The origin alone in the same form, without "AS": "64500",
// "64500_{64501,64502}".
std::string origin_text(const AsOrigin& origin);

// The table: IPv4 and IPv6 prefixes flattened, once, into sorted ranges
// that do not overlap, each holding its longest prefix's origin, so that a
// lookup is a binary search.  Copyable and movable; an AsLookup points into
// the table it came from.
class AsTable {
 public:
  struct LoadReport {
    size_t prefixes = 0;    // distinct prefixes kept
    size_t lines = 0;       // lines (text) or RIB entries (MRT) read, blank and comment lines included for text
    size_t bad_lines = 0;   // lines not used
    // The first kFirstBad of them: "line N: why" (text), "entry N: why"
    // (MRT), or "after entry N: bgpdump: ..." for a record bgpdump could
    // not read.
    std::vector<std::string> first_bad;
    size_t repeated = 0;    // text lines whose prefix an earlier line gave (origins merged)
    std::vector<std::string> first_repeated;  // the first kFirstBad of them: "line N: P/L repeats line M"
    bool mrt = false;       // read from an MRT dump through bgpdump
  };
  static constexpr size_t kFirstBad = 5;

  AsTable() = default;

  // Reads a table file, text or MRT (see the top of this file).  nullopt,
  // with *error set to a message that names the file, when the file cannot
  // be read, when bgpdump is missing or fails, or when no line gave a
  // usable prefix; otherwise the table, with *report (when not null) saying
  // what was read and what was not.
  static std::optional<AsTable> load(const std::string& path, LoadReport* report, std::string* error);

  // A text table held in memory; the same rules and results as load.
  static std::optional<AsTable> parse_text(std::string_view text, LoadReport* report, std::string* error);

  // Reads an MRT dump through `bgpdump -m` (the program found on PATH under
  // the name given): the origin of a RIB entry is the last AS of its path
  // (a set at the end is an AS set; an empty path is the peer's own AS), and
  // a prefix whose peers see different origins is a multi-origin prefix.
  static std::optional<AsTable> load_mrt(const std::string& path, LoadReport* report, std::string* error,
                                         const char* bgpdump = "bgpdump");

  // The longest prefix that holds addr, and addr's scope.  An address of
  // neither family (none) has no origin and the scope reserved.
  AsLookup lookup(const Address& addr) const;

  // Distinct prefixes in the table.
  size_t size() const { return prefixes_; }
  // Bytes held by the lookup structure and the origins.
  size_t memory_bytes() const;

 private:
  friend class AsTableBuilder;

  size_t prefixes_ = 0;
  std::vector<AsOrigin> origins_;     // each distinct origin once
  std::vector<uint32_t> v4_starts_;   // first address of each range, ascending; the first is 0
  // Each range's value: 0 for a gap, otherwise (origin index + 1) << 8 |
  // the prefix length.
  std::vector<uint32_t> v4_values_;
  std::vector<uint32_t> v4_index_;    // 65537 entries: the first range starting at or after each /16
  std::vector<unsigned __int128> v6_starts_;
  std::vector<uint32_t> v6_values_;
  std::vector<uint32_t> v6_index_;    // likewise for the top 16 bits of IPv6
};

}  // namespace kovrin

#endif  // KOVRIN_PROBER_BASE_AS_TABLE_H_
