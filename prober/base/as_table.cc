#include "prober/base/as_table.h"

#include <arpa/inet.h>
#include <bzlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

namespace kovrin {

using u128 = unsigned __int128;

namespace {

// The special ranges of both families, each with the scope of the
// addresses it holds.  The longest range that holds an address gives its
// scope; an address in none of them (IPv4) or in 2000::/3 alone (IPv6) is
// global.  IPv6 outside 2000::/3 is not assigned for global unicast: the
// ::/0 entry makes it reserved, the ranges carved out of it aside.
struct SpecialRange {
  const char* prefix;
  AddressScope scope;
};
constexpr SpecialRange kSpecialRanges[] = {
    {"0.0.0.0/8", AddressScope::kReserved},         // "this network"
    {"10.0.0.0/8", AddressScope::kPrivate},
    {"100.64.0.0/10", AddressScope::kShared},       // carriers' NAT
    {"127.0.0.0/8", AddressScope::kLoopback},
    {"169.254.0.0/16", AddressScope::kLinkLocal},
    {"172.16.0.0/12", AddressScope::kPrivate},
    {"192.0.0.0/24", AddressScope::kReserved},      // protocol assignments,
    {"192.0.0.9/32", AddressScope::kGlobal},        //   but for two anycast
    {"192.0.0.10/32", AddressScope::kGlobal},       //   services routed as any
    {"192.0.2.0/24", AddressScope::kDocumentation},
    {"192.168.0.0/16", AddressScope::kPrivate},
    {"198.18.0.0/15", AddressScope::kBenchmarking},
    {"198.51.100.0/24", AddressScope::kDocumentation},
    {"203.0.113.0/24", AddressScope::kDocumentation},
    {"224.0.0.0/4", AddressScope::kMulticast},
    {"240.0.0.0/4", AddressScope::kReserved},       // and the broadcast address
    {"::/0", AddressScope::kReserved},
    {"::1/128", AddressScope::kLoopback},
    {"2000::/3", AddressScope::kGlobal},
    {"2001:2::/48", AddressScope::kBenchmarking},
    {"2001:db8::/32", AddressScope::kDocumentation},
    {"3fff::/20", AddressScope::kDocumentation},
    {"fc00::/7", AddressScope::kUniqueLocal},
    {"fe80::/10", AddressScope::kLinkLocal},
    {"ff00::/8", AddressScope::kMulticast},
};

// The mask of the host bits of a prefix of len bits in a key of Bits bits.
template <typename Key, int Bits>
Key host_mask(int len) {
  return len == 0 ? ~Key(0) : (Key(1) << (Bits - len)) - 1;
}

u128 key_of_v6(const uint8_t* b) {
  u128 k = 0;
  for (int i = 0; i < 16; ++i) k = k << 8 | b[i];
  return k;
}

uint32_t key_of_v4(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// The special ranges as keys, made once.
struct ScopeRange {
  bool v6;
  u128 start;
  u128 mask;  // host bits
  int len;
  AddressScope scope;
};

const std::vector<ScopeRange>& scope_ranges() {
  static const std::vector<ScopeRange> ranges = [] {
    std::vector<ScopeRange> out;
    for (const SpecialRange& r : kSpecialRanges) {
      std::string text(r.prefix);
      const size_t slash = text.find('/');
      const int len = std::atoi(text.c_str() + slash + 1);
      text.resize(slash);
      uint8_t b[16];
      const bool v6 = text.find(':') != std::string::npos;
      inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), b);
      if (v6) {
        out.push_back({true, key_of_v6(b), host_mask<u128, 128>(len), len, r.scope});
      } else {
        out.push_back({false, key_of_v4(b), host_mask<uint32_t, 32>(len), len, r.scope});
      }
    }
    return out;
  }();
  return ranges;
}

AddressScope scope_of(bool v6, u128 key) {
  AddressScope scope = AddressScope::kGlobal;
  int best = -1;
  for (const ScopeRange& r : scope_ranges()) {
    if (r.v6 == v6 && r.len > best && (key & ~r.mask) == r.start) {
      best = r.len;
      scope = r.scope;
    }
  }
  return scope;
}

// An origin while it is read or merged: its single ASes and its AS sets,
// put into the canonical order of AsOrigin by finish().
struct OriginParts {
  std::vector<uint32_t> singles;
  std::vector<std::vector<uint32_t>> sets;

  void clear() {
    singles.clear();
    sets.clear();
  }
  bool empty() const { return singles.empty() && sets.empty(); }

  void add(const OriginParts& other) {
    singles.insert(singles.end(), other.singles.begin(), other.singles.end());
    sets.insert(sets.end(), other.sets.begin(), other.sets.end());
  }

  void add(const AsOrigin& origin) {
    for (const AsOrigin::Part& p : origin.parts) {
      const auto first = origin.asns.begin() + p.first;
      if (p.set) {
        sets.emplace_back(first, first + p.count);
      } else {
        singles.push_back(*first);
      }
    }
  }

  AsOrigin finish() {
    std::sort(singles.begin(), singles.end());
    singles.erase(std::unique(singles.begin(), singles.end()), singles.end());
    for (auto& s : sets) {
      std::sort(s.begin(), s.end());
      s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    AsOrigin o;
    for (uint32_t as : singles) {
      o.parts.push_back({static_cast<uint32_t>(o.asns.size()), 1, false});
      o.asns.push_back(as);
    }
    for (const auto& s : sets) {
      o.parts.push_back({static_cast<uint32_t>(o.asns.size()), static_cast<uint32_t>(s.size()), true});
      o.asns.insert(o.asns.end(), s.begin(), s.end());
    }
    o.as_set = o.parts.size() == 1 && o.parts[0].set;
    return o;
  }
};

std::string quoted(std::string_view token) {
  constexpr size_t kShown = 48;
  std::string out = "'" + std::string(token.substr(0, kShown));
  if (token.size() > kShown) out += "...";
  return out + "'";
}

// An AS number: decimal, "AS" before it allowed, 1 to 4294967294.
bool parse_asn(std::string_view text, uint32_t* as, std::string* why) {
  std::string_view digits = text;
  if (digits.size() > 2 && (digits[0] == 'A' || digits[0] == 'a') && (digits[1] == 'S' || digits[1] == 's')) {
    digits.remove_prefix(2);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    *why = "bad AS number " + quoted(text);
    return false;
  }
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) {
      *why = "AS number " + quoted(text) + " too large";
      return false;
    }
  }
  if (v == 0 || v == 0xFFFFFFFFull) {
    *why = "reserved AS number " + std::to_string(v);
    return false;
  }
  *as = static_cast<uint32_t>(v);
  return true;
}

// An origin as a text table writes it (the top of as_table.h), into parts.
bool parse_origin(std::string_view text, OriginParts* parts, std::string* why) {
  parts->clear();
  size_t i = 0;
  while (true) {
    const size_t underscore = text.find('_', i);
    std::string_view part = text.substr(i, underscore == std::string_view::npos ? std::string_view::npos : underscore - i);
    const bool braced = !part.empty() && part.front() == '{';
    if (braced) {
      if (part.size() < 2 || part.back() != '}') {
        *why = "bad AS set " + quoted(part);
        return false;
      }
      part = part.substr(1, part.size() - 2);
    }
    if (braced || part.find(',') != std::string_view::npos) {
      std::vector<uint32_t> set;
      size_t j = 0;
      while (true) {
        const size_t comma = part.find(',', j);
        uint32_t as;
        if (!parse_asn(part.substr(j, comma == std::string_view::npos ? std::string_view::npos : comma - j), &as, why)) {
          return false;
        }
        set.push_back(as);
        if (comma == std::string_view::npos) break;
        j = comma + 1;
      }
      parts->sets.push_back(std::move(set));
    } else {
      uint32_t as;
      if (!parse_asn(part, &as, why)) return false;
      parts->singles.push_back(as);
    }
    if (underscore == std::string_view::npos) return true;
    i = underscore + 1;
  }
}

// One prefix as read, before the table is built.
template <typename Key>
struct PrefixRecord {
  Key start;
  uint32_t origin;  // index into the builder's origins
  uint32_t line;    // the line (text) or RIB entry (MRT) it came from
  uint8_t len;
};

}  // namespace

const char* scope_word(AddressScope scope) {
  switch (scope) {
    case AddressScope::kGlobal: return "unknown";
    case AddressScope::kPrivate: return "private";
    case AddressScope::kShared: return "shared";
    case AddressScope::kDocumentation: return "documentation";
    case AddressScope::kBenchmarking: return "benchmarking";
    case AddressScope::kLoopback: return "loopback";
    case AddressScope::kLinkLocal: return "link-local";
    case AddressScope::kUniqueLocal: return "unique-local";
    case AddressScope::kMulticast: return "multicast";
    case AddressScope::kReserved: return "reserved";
  }
  return "unknown";
}

namespace {

// The origin's text after prefix, written number by number into one string.
std::string origin_text_after(const char* prefix, const AsOrigin& origin) {
  std::string out(prefix);
  char digits[16];
  for (size_t i = 0; i < origin.parts.size(); ++i) {
    const AsOrigin::Part& p = origin.parts[i];
    if (i > 0) out += '_';
    if (p.set) out += '{';
    for (uint32_t k = 0; k < p.count; ++k) {
      if (k > 0) out += ',';
      const auto end = std::to_chars(digits, digits + sizeof digits, origin.asns[p.first + k]).ptr;
      out.append(digits, end);
    }
    if (p.set) out += '}';
  }
  return out;
}

}  // namespace

std::string origin_text(const AsOrigin& origin) { return origin_text_after("", origin); }

std::string as_text(const AsLookup& lookup) {
  if (lookup.origin != nullptr) return origin_text_after("AS", *lookup.origin);
  return scope_word(lookup.scope);
}

// Builds a table: collects prefixes and their origins (each distinct origin
// stored once), merges a prefix given more than once, and flattens each
// family into ranges.
class AsTableBuilder {
 public:
  explicit AsTableBuilder(AsTable::LoadReport* report) : report_(report) {}

  void bad(size_t line, const std::string& why, const char* what = "line") {
    ++report_->bad_lines;
    if (report_->first_bad.size() < AsTable::kFirstBad) {
      report_->first_bad.push_back(std::string(what) + " " + std::to_string(line) + ": " + why);
    }
  }

  uint32_t intern(OriginParts& parts) {
    if (parts.sets.empty() && parts.singles.size() == 1) {
      const auto [it, added] = single_.try_emplace(parts.singles[0], 0);
      if (added) {
        it->second = store(parts.finish());
      }
      return it->second;
    }
    AsOrigin origin = parts.finish();
    const auto [it, added] = complex_.try_emplace(origin_text(origin), 0);
    if (added) it->second = store(std::move(origin));
    return it->second;
  }

  // A prefix from its tokens, after the checks every line passes (an
  // address, a length in range for its family, no host bits beyond it).
  struct Parsed {
    bool v6;
    u128 key;
    int len;
  };
  static bool parse_prefix(std::string_view address, std::string_view length, Parsed* out, std::string* why) {
    char buf[64];
    if (address.empty() || address.size() >= sizeof buf) {
      *why = "bad address " + quoted(address);
      return false;
    }
    std::memcpy(buf, address.data(), address.size());
    buf[address.size()] = '\0';
    const bool v6 = address.find(':') != std::string_view::npos;
    uint8_t b[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, buf, b) != 1) {
      *why = "bad address " + quoted(address);
      return false;
    }
    int len = -1;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), len);
    if (length.empty() || length[0] == '-' || ec != std::errc() || end != length.data() + length.size()) {
      *why = "bad prefix length " + quoted(length);
      return false;
    }
    if (len < 0 || len > (v6 ? 128 : 32)) {
      *why = "prefix length " + std::string(length) + " out of range for " + (v6 ? "IPv6" : "IPv4");
      return false;
    }
    const u128 key = v6 ? key_of_v6(b) : key_of_v4(b);
    if ((key & (v6 ? host_mask<u128, 128>(len) : host_mask<uint32_t, 32>(len))) != 0) {
      *why = "host bits set in " + std::string(address) + "/" + std::to_string(len);
      return false;
    }
    *out = {v6, key, len};
    return true;
  }

  void add(const Parsed& p, uint32_t origin, size_t line) {
    if (p.v6) {
      v6_.push_back({p.key, origin, static_cast<uint32_t>(line), static_cast<uint8_t>(p.len)});
    } else {
      v4_.push_back({static_cast<uint32_t>(p.key), origin, static_cast<uint32_t>(line), static_cast<uint8_t>(p.len)});
    }
  }

  // The table, or nullopt with *error when no prefix was usable.  Repeats
  // are named in the report when note_repeats (a text table; in an MRT dump
  // a prefix's entries merge by design).
  std::optional<AsTable> build(bool note_repeats, std::string* error) {
    std::vector<Repeat> repeats;
    merge_repeats(v4_, note_repeats ? &repeats : nullptr, false);
    merge_repeats(v6_, note_repeats ? &repeats : nullptr, true);
    report_->repeated = repeats.size();
    const size_t named = std::min(repeats.size(), AsTable::kFirstBad);
    std::partial_sort(repeats.begin(), repeats.begin() + named, repeats.end(),
                      [](const Repeat& a, const Repeat& b) { return a.line < b.line; });
    for (size_t i = 0; i < named; ++i) {
      const Repeat& r = repeats[i];
      report_->first_repeated.push_back("line " + std::to_string(r.line) + ": " + prefix_text(r.v6, r.start, r.len) +
                                        " repeats line " + std::to_string(r.first_line) + " (origins merged)");
    }
    report_->prefixes = v4_.size() + v6_.size();
    if (report_->prefixes == 0) {
      *error = "no usable prefix";
      if (report_->bad_lines > 0) {
        *error += " (" + std::to_string(report_->bad_lines) + " bad, " + report_->first_bad[0] + ")";
      }
      return std::nullopt;
    }
    if (origins_.size() >= (1u << 24)) {
      *error = "more than 16777215 distinct origins";
      return std::nullopt;
    }
    AsTable t;
    t.prefixes_ = report_->prefixes;
    flatten<uint32_t, 32>(v4_, &t.v4_starts_, &t.v4_values_, &t.v4_index_);
    flatten<u128, 128>(v6_, &t.v6_starts_, &t.v6_values_, &t.v6_index_);
    t.origins_ = std::move(origins_);
    t.origins_.shrink_to_fit();
    return t;
  }

 private:
  uint32_t store(AsOrigin origin) {
    origins_.push_back(std::move(origin));
    return static_cast<uint32_t>(origins_.size() - 1);
  }

  // A line that gives a prefix again.
  struct Repeat {
    uint32_t line;
    uint32_t first_line;
    bool v6;
    u128 start;
    int len;
  };

  // Sorts by prefix (start, then the shorter first, then by line) and
  // merges each prefix's repeats into its first record, their origins
  // joined into one.
  template <typename Key>
  void merge_repeats(std::vector<PrefixRecord<Key>>& records, std::vector<Repeat>* repeats, bool v6) {
    std::sort(records.begin(), records.end(), [](const PrefixRecord<Key>& a, const PrefixRecord<Key>& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.len != b.len) return a.len < b.len;
      return a.line < b.line;
    });
    size_t out = 0;
    for (size_t i = 0; i < records.size();) {
      size_t j = i + 1;
      while (j < records.size() && records[j].start == records[i].start && records[j].len == records[i].len) ++j;
      PrefixRecord<Key> kept = records[i];
      if (j > i + 1) {
        OriginParts merged;
        for (size_t k = i; k < j; ++k) {
          merged.add(origins_[records[k].origin]);
          if (repeats != nullptr && k > i) repeats->push_back({records[k].line, kept.line, v6, kept.start, kept.len});
        }
        kept.origin = intern(merged);
      }
      records[out++] = kept;
      i = j;
    }
    records.resize(out);
    records.shrink_to_fit();
  }

  static std::string prefix_text(bool v6, u128 key, int len) {
    uint8_t b[16];
    const int n = v6 ? 16 : 4;
    for (int i = n - 1; i >= 0; --i, key >>= 8) b[i] = static_cast<uint8_t>(key);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, b, text, sizeof text);
    return std::string(text) + "/" + std::to_string(len);
  }

  // The sorted prefixes of one family, properly nested or apart as CIDR
  // prefixes are, into ranges: a sweep that keeps the chain of prefixes
  // holding the current position, so that each range takes the innermost
  // one's origin; neighbouring ranges with the same value are one.  The
  // index gives, for each value of the top 16 bits, the first range that
  // starts there or later.
  template <typename Key, int Bits>
  static void flatten(const std::vector<PrefixRecord<Key>>& records, std::vector<Key>* starts,
                      std::vector<uint32_t>* values, std::vector<uint32_t>* index) {
    auto emit = [&](Key at, uint32_t value) {
      if (!starts->empty() && starts->back() == at) {
        values->back() = value;
        if (values->size() >= 2 && (*values)[values->size() - 2] == value) {
          starts->pop_back();
          values->pop_back();
        }
        return;
      }
      if (!values->empty() && values->back() == value) return;
      starts->push_back(at);
      values->push_back(value);
    };
    struct Open {
      Key end;
      uint32_t value;
    };
    std::vector<Open> chain;
    emit(0, 0);
    for (const PrefixRecord<Key>& p : records) {
      while (!chain.empty() && chain.back().end < p.start) {
        const Key end = chain.back().end;
        chain.pop_back();
        emit(end + 1, chain.empty() ? 0 : chain.back().value);
      }
      const uint32_t value = (p.origin + 1) << 8 | p.len;
      emit(p.start, value);
      chain.push_back({p.start | host_mask<Key, Bits>(p.len), value});
    }
    while (!chain.empty()) {
      const Key end = chain.back().end;
      chain.pop_back();
      if (end != ~Key(0)) emit(end + 1, chain.empty() ? 0 : chain.back().value);
    }
    starts->shrink_to_fit();
    values->shrink_to_fit();
    index->assign(65537, 0);
    size_t i = 0;
    for (uint32_t top = 0; top <= 65536; ++top) {
      while (i < starts->size() && static_cast<uint32_t>((*starts)[i] >> (Bits - 16)) < top) ++i;
      (*index)[top] = static_cast<uint32_t>(i);
    }
  }

  AsTable::LoadReport* report_;
  std::vector<AsOrigin> origins_;
  std::unordered_map<uint32_t, uint32_t> single_;   // a single AS's origin
  std::unordered_map<std::string, uint32_t> complex_;  // any other, by its text
  std::vector<PrefixRecord<uint32_t>> v4_;
  std::vector<PrefixRecord<u128>> v6_;
};

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated field of line from *pos, empty at the end.
std::string_view next_field(std::string_view line, size_t* pos) {
  size_t i = *pos;
  while (i < line.size() && is_blank(line[i])) ++i;
  size_t j = i;
  while (j < line.size() && !is_blank(line[j])) ++j;
  *pos = j;
  return line.substr(i, j - i);
}

// One line of a text table into the builder; false with *why when unusable.
bool parse_line(std::string_view line, size_t number, AsTableBuilder& builder, OriginParts& parts,
                std::string* why) {
  size_t pos = 0;
  const std::string_view first = next_field(line, &pos);
  std::string_view address = first, length;
  const size_t slash = first.find('/');
  if (slash != std::string_view::npos) {
    address = first.substr(0, slash);
    length = first.substr(slash + 1);
  } else {
    length = next_field(line, &pos);
  }
  const std::string_view origin = next_field(line, &pos);
  if (origin.empty()) {
    *why = slash != std::string_view::npos ? "missing origin" : "missing fields (PREFIX LENGTH ORIGIN)";
    return false;
  }
  const std::string_view extra = next_field(line, &pos);
  if (!extra.empty()) {
    *why = "extra field " + quoted(extra);
    return false;
  }
  AsTableBuilder::Parsed prefix;
  if (!AsTableBuilder::parse_prefix(address, length, &prefix, why) || !parse_origin(origin, &parts, why)) {
    return false;
  }
  builder.add(prefix, builder.intern(parts), number);
  return true;
}

// A file, plain or compressed with gzip or bzip2, read in pieces.
class InputFile {
 public:
  ~InputFile() { close(); }

  bool open(const std::string& path, std::string* error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    uint8_t magic[3] = {};
    const ssize_t n = pread(fd_, magic, sizeof magic, 0);
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    if (n >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) {
      gz_ = gzdopen(dup(fd_), "rb");
      if (gz_ == nullptr) {
        *error = path + ": cannot read as gzip";
        return false;
      }
      gzbuffer(gz_, 1 << 17);
    } else if (n == 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') {
      file_ = fdopen(dup(fd_), "rb");
      int status = BZ_OK;
      if (file_ != nullptr) bz_ = BZ2_bzReadOpen(&status, file_, 0, 0, nullptr, 0);
      if (bz_ == nullptr || status != BZ_OK) {
        *error = path + ": cannot read as bzip2";
        return false;
      }
    }
    path_ = path;
    return true;
  }

  // Up to size bytes into buf: the count, 0 at the end, -1 on an error
  // (with *error set).
  ssize_t read(char* buf, size_t size, std::string* error) {
    if (gz_ != nullptr) {
      const int n = gzread(gz_, buf, static_cast<unsigned>(size));
      if (n < 0) {
        int code = 0;
        *error = path_ + ": " + gzerror(gz_, &code);
      }
      return n;
    }
    if (bz_ != nullptr) {
      if (bz_end_) return 0;
      int status = BZ_OK;
      const int n = BZ2_bzRead(&status, bz_, buf, static_cast<int>(size));
      if (status == BZ_STREAM_END) {
        bz_end_ = true;  // one stream; what bgpdump reads too
      } else if (status != BZ_OK) {
        *error = path_ + ": corrupt bzip2 data";
        return -1;
      }
      return n;
    }
    while (true) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *error = path_ + ": " + std::strerror(errno);
      return n;
    }
  }

 private:
  void close() {
    if (gz_ != nullptr) gzclose(gz_);
    if (bz_ != nullptr) {
      int status;
      BZ2_bzReadClose(&status, bz_);
    }
    if (file_ != nullptr) std::fclose(file_);
    if (fd_ >= 0) ::close(fd_);
  }

  std::string path_;
  int fd_ = -1;
  gzFile gz_ = nullptr;
  FILE* file_ = nullptr;
  BZFILE* bz_ = nullptr;
  bool bz_end_ = false;
};

// Whether the bytes begin an MRT record: a common header whose type is one
// of the routing-information dumps or BGP message records.  A text table's
// first bytes are printable, never the zero high byte of a type.
bool looks_like_mrt(const char* data, size_t size) {
  if (size < 12) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(data);
  const unsigned type = b[4] << 8 | b[5];
  return type == 12 || type == 13 || type == 16 || type == 17;
}

// The output of bgpdump -m, line by line, into the builder: consecutive
// entries of one prefix (a RIB record's peers) gather their origins, which
// are then merged as one multi-origin.
class MrtLines {
 public:
  explicit MrtLines(AsTableBuilder& builder) : builder_(builder) {}

  void line(std::string_view text) {
    ++entry_;
    // TABLE_DUMP2|time|B|peer_ip|peer_as|prefix|as_path|origin|...
    std::string_view field[7];
    size_t pos = 0;
    for (int i = 0; i < 7; ++i) {
      const size_t bar = text.find('|', pos);
      if (bar == std::string_view::npos) {
        if (i < 6) return bad("not a RIB entry " + quoted(text));
        field[i] = text.substr(pos);
        pos = text.size();
      } else {
        field[i] = text.substr(pos, bar - pos);
        pos = bar + 1;
      }
    }
    if (field[0] != "TABLE_DUMP2" && field[0] != "TABLE_DUMP") {
      return bad("not a RIB entry (" + std::string(field[0].substr(0, 16)) + ")");
    }
    if (field[5] != prefix_) {
      flush();
      prefix_.assign(field[5]);
    }
    OriginParts entry;
    std::string why;
    if (!origin_of_path(field[6], field[4], &entry, &why)) return bad(why);
    if (first_entry_ == 0) first_entry_ = entry_;
    parts_.add(entry);
  }

  // The last prefix's entries into the builder.
  void flush() {
    if (parts_.empty()) return;
    std::string why;
    const size_t slash = prefix_.find('/');
    const std::string_view prefix(prefix_);
    if (slash == std::string::npos) {
      bad("bad prefix " + quoted(prefix), first_entry_);
    } else {
      AsTableBuilder::Parsed parsed;
      if (AsTableBuilder::parse_prefix(prefix.substr(0, slash), prefix.substr(slash + 1), &parsed, &why)) {
        builder_.add(parsed, builder_.intern(parts_), first_entry_);
      } else {
        bad(why, first_entry_);
      }
    }
    parts_.clear();
    first_entry_ = 0;
  }

  void bad(const std::string& why, size_t entry = 0) { builder_.bad(entry ? entry : entry_, why, "entry"); }

  size_t entries() const { return entry_; }

 private:
  // The origin of an AS path: its last element, a set when the path ends
  // in one ("{64500,64501}"); an empty path is a route of the peer's own AS.
  static bool origin_of_path(std::string_view path, std::string_view peer_as, OriginParts* parts, std::string* why) {
    while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
    if (path.empty()) return parse_origin(peer_as, parts, why);
    std::string_view last;
    if (path.back() == '}') {
      const size_t open = path.rfind('{');
      if (open == std::string_view::npos) {
        *why = "bad AS path " + quoted(path);
        return false;
      }
      last = path.substr(open);
    } else {
      const size_t space = path.rfind(' ');
      last = space == std::string_view::npos ? path : path.substr(space + 1);
    }
    if (last.find('_') != std::string_view::npos || !parse_origin(last, parts, why)) {
      *why = "bad origin in AS path " + quoted(path);
      return false;
    }
    return true;
  }

  AsTableBuilder& builder_;
  std::string prefix_;
  OriginParts parts_;
  size_t entry_ = 0;
  size_t first_entry_ = 0;
};

// Closes the descriptors of a child's pipes that are still open.
struct Fds {
  int fd[6] = {-1, -1, -1, -1, -1, -1};
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void close_one(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

std::optional<AsTable> AsTable::parse_text(std::string_view text, LoadReport* report, std::string* error) {
  LoadReport own;
  if (report == nullptr) report = &own;
  *report = LoadReport{};
  AsTableBuilder builder(report);
  OriginParts parts;
  std::string why;
  size_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    size_t start = 0;
    while (start < line.size() && is_blank(line[start])) ++start;
    if (start == line.size()) continue;
    if (!parse_line(line, number, builder, parts, &why)) builder.bad(number, why);
  }
  report->lines = number;
  return builder.build(true, error);
}

std::optional<AsTable> AsTable::load(const std::string& path, LoadReport* report, std::string* error) {
  InputFile in;
  if (!in.open(path, error)) return std::nullopt;
  std::string content;
  constexpr size_t kChunk = 1 << 20;
  while (true) {
    const size_t had = content.size();
    content.resize(had + kChunk);
    const ssize_t n = in.read(content.data() + had, kChunk, error);
    if (n < 0) return std::nullopt;
    content.resize(had + static_cast<size_t>(n));
    if (n == 0) break;
    // A dump is binary: bgpdump reads it from the file, compressed or not.
    if (had == 0 && looks_like_mrt(content.data(), content.size())) return load_mrt(path, report, error);
  }
  if (content.find('\0') != std::string::npos) {
    *error = path + ": neither a prefix table (text) nor an MRT dump";
    return std::nullopt;
  }
  std::optional<AsTable> table = parse_text(content, report, error);
  if (!table) *error = path + ": " + *error;
  return table;
}

std::optional<AsTable> AsTable::load_mrt(const std::string& path, LoadReport* report, std::string* error,
                                         const char* bgpdump) {
  LoadReport own;
  if (report == nullptr) report = &own;
  *report = LoadReport{};
  report->mrt = true;

  // Pipes: 0/1 its standard output, 2/3 its standard error, 4/5 for the
  // exec's own failure (closed on a successful exec).
  Fds fds;
  for (int i = 0; i < 6; i += 2) {
    if (pipe2(&fds.fd[i], O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  // A path that begins with '-' is not an option.
  const std::string file = path.starts_with("-") ? "./" + path : path;
  const char* argv[] = {bgpdump, "-m", "-v", file.c_str(), nullptr};
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    dup2(fds.fd[1], STDOUT_FILENO);
    dup2(fds.fd[3], STDERR_FILENO);
    execvp(bgpdump, const_cast<char* const*>(argv));
    const int e = errno;
    (void)!write(fds.fd[5], &e, sizeof e);
    _exit(127);
  }
  fds.close_one(1);
  fds.close_one(3);
  fds.close_one(5);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(fds.fd[4], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    waitpid(pid, nullptr, 0);
    if (exec_errno == ENOENT) {
      *error = std::string(bgpdump) + " not found: apt-get install bgpdump (it reads MRT dumps such as " + path + ")";
    } else {
      *error = std::string("cannot run ") + bgpdump + ": " + std::strerror(exec_errno);
    }
    return std::nullopt;
  }

  AsTableBuilder builder(report);
  MrtLines lines(builder);
  std::string out_buf, err_buf;
  std::vector<std::string> errors;  // what it logged as errors
  std::string last_said;             // its last line on standard error
  auto take_errors = [&](bool all) {
    size_t start = 0, nl;
    while ((nl = err_buf.find('\n', start)) != std::string::npos || (all && start < err_buf.size())) {
      if (nl == std::string::npos) nl = err_buf.size();
      const std::string_view l(err_buf.data() + start, nl - start);
      const size_t at = l.find("[error] ");
      if (at != std::string_view::npos) errors.emplace_back(l.substr(at + 8));
      if (!l.empty()) last_said.assign(l);
      start = nl + 1;
    }
    err_buf.erase(0, std::min(start, err_buf.size()));
  };
  std::vector<char> chunk(1 << 20);
  pollfd pfd[2] = {{fds.fd[0], POLLIN, 0}, {fds.fd[2], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      *error = std::string("poll: ") + std::strerror(errno);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || (pfd[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(pfd[i].fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pfd[i].fd = -1;
        --open_pipes;
        continue;
      }
      std::string& buf = i == 0 ? out_buf : err_buf;
      buf.append(chunk.data(), static_cast<size_t>(n));
      if (i == 1) {
        take_errors(false);
        continue;
      }
      size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        lines.line(std::string_view(buf.data() + start, nl - start));
        start = nl + 1;
      }
      buf.erase(0, start);
    }
  }
  if (!out_buf.empty()) lines.line(out_buf);
  lines.flush();
  take_errors(true);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  report->lines = lines.entries();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = std::string(bgpdump) + " " + path + ": " +
             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "killed by signal " + std::to_string(WTERMSIG(status)));
    if (!last_said.empty()) *error += ": " + last_said;
    return std::nullopt;
  }
  // What bgpdump could not read (a truncated or corrupt record) is lost
  // from the table: each is a bad entry of the report.
  for (const std::string& e : errors) builder.bad(lines.entries(), "bgpdump: " + e, "after entry");
  std::optional<AsTable> table = builder.build(false, error);
  if (!table) *error = path + ": " + *error + " (read through " + bgpdump + ")";
  return table;
}

AsLookup AsTable::lookup(const Address& addr) const {
  AsLookup out;
  if (addr.none()) {
    out.scope = AddressScope::kReserved;
    return out;
  }
  uint32_t value = 0;
  if (addr.is_ipv6()) {
    const u128 key = key_of_v6(addr.bytes);
    out.scope = scope_of(true, key);
    if (!v6_starts_.empty()) {
      const uint32_t top = static_cast<uint32_t>(key >> 112);
      const auto first = v6_starts_.begin() + v6_index_[top];
      const auto last = v6_starts_.begin() + v6_index_[top + 1];
      value = v6_values_[std::upper_bound(first, last, key) - v6_starts_.begin() - 1];
    }
  } else {
    const uint32_t key = key_of_v4(addr.bytes);
    out.scope = scope_of(false, key);
    if (!v4_starts_.empty()) {
      const uint32_t top = key >> 16;
      const auto first = v4_starts_.begin() + v4_index_[top];
      const auto last = v4_starts_.begin() + v4_index_[top + 1];
      value = v4_values_[std::upper_bound(first, last, key) - v4_starts_.begin() - 1];
    }
  }
  if (value != 0) {
    out.origin = &origins_[(value >> 8) - 1];
    out.prefix_len = static_cast<int>(value & 0xFF);
  }
  return out;
}

size_t AsTable::memory_bytes() const {
  size_t bytes = sizeof *this + v4_starts_.capacity() * sizeof(uint32_t) + v4_values_.capacity() * sizeof(uint32_t) +
                 v4_index_.capacity() * sizeof(uint32_t) + v6_starts_.capacity() * sizeof(u128) +
                 v6_values_.capacity() * sizeof(uint32_t) + v6_index_.capacity() * sizeof(uint32_t) +
                 origins_.capacity() * sizeof(AsOrigin);
  for (const AsOrigin& o : origins_) {
    bytes += o.asns.capacity() * sizeof(uint32_t) + o.parts.capacity() * sizeof(AsOrigin::Part);
  }
  return bytes;
}

}  // namespace kovrin
