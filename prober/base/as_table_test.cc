/*
 * Tests AsTable's loading and lookup end to end. Text fixtures from the KOVRIN_AS_TABLE_CASES
 * directory are loaded and checked against lookup files. Single lines are parsed through
 * parse_text, each followed by a good line. Thousands of random nested prefixes are compared with
 * a brute-force longest match. Small MRT dumps built with mrt_writer are written, plain, gzip and
 * bzip2, into a temporary directory and read through bgpdump. The helpers above the tests turn
 * text into an Address, own the temporary files, and find fixture lines by their start, so that
 * the expected messages never hard-code a line number.
 */
#include "prober/base/as_table.h"

#include <arpa/inet.h>
#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/as_table/mrt_writer.h"

namespace kovrin {
namespace {

// The fixture directory comes from a macro given at compile time; every fixture path in these
// tests is built on it.
const std::string kCases = KOVRIN_AS_TABLE_CASES;

// The family is chosen by the presence of a colon. For IPv4 the uint32_t holds the four bytes in
// network order, as inet_pton writes them, and is handed to Address unchanged.
Address address_of(const std::string& text) {
  uint8_t b[16];
  if (text.find(':') != std::string::npos) {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), b), 1) << text;
    return Address::ipv6(b);
  }
  uint32_t v4 = 0;
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4), 1) << text;
  return Address(v4);
}

// A file that cannot be opened gives an empty string rather than an error, so the checks that
// follow fail in its place.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A directory of its own for a test's files, removed at the end.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of the array in place, so path_ copies the name before the array
  // goes out of scope.
  TempDir() {
    char name[] = "/tmp/kovrin-as-table-XXXXXX";
    path_ = mkdtemp(name);
  }
  // Removes the directory with everything written into it, the compressed copies included.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The number of the first line of the fixture that begins with text.
int line_of(const std::string& fixture, const std::string& text) {
  // rfind(text, 0) == 0 is a test for a prefix. Callers end the text with a tab so that only the
  // whole address field matches, not a longer address that starts the same way.
  std::istringstream in(fixture);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind(text, 0) == 0) return n;
  }
  ADD_FAILURE() << "no line begins with " << text;
  return 0;
}

// Each "ADDRESS EXPECTED" line of the file `lookups` against table; the
// number of lines checked.
int expect_lookups(const AsTable& table, const std::string& lookups) {
  // Empty lines and lines starting with '#' are skipped; any field after the second is ignored.
  std::istringstream lines(read_file(lookups));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string addr, expected;
    fields >> addr >> expected;
    // Compares the one-word report form, so the scope word for an uncovered address is checked as
    // well as the origin.
    EXPECT_EQ(as_text(table.lookup(address_of(addr))), expected) << lookups << ": " << addr;
    ++checked;
  }
  // Returning the count lets each caller require a minimum, so an empty or truncated lookup file
  // cannot pass silently.
  return checked;
}

TEST(AsTable, FixtureGivesEveryExpectedLookup) {
  AsTable::LoadReport report;
  std::string error;
  const std::optional<AsTable> table = AsTable::load(kCases + "/cases.pfx2as", &report, &error);
  ASSERT_TRUE(table) << error;

  // Every line not used is counted; the first five are named, each with
  // its line and why.
  const std::string fixture = read_file(kCases + "/cases.pfx2as");
  auto at = [&](const std::string& start, const std::string& why) {
    return "line " + std::to_string(line_of(fixture, start)) + ": " + why;
  };
  // Eleven lines are bad, but only kFirstBad (five) are named, in file order.
  EXPECT_EQ(report.bad_lines, 11u);
  EXPECT_EQ(report.first_bad, (std::vector<std::string>{
                                  at("20.2.0.0\t", "missing fields (PREFIX LENGTH ORIGIN)"),
                                  at("300.1.0.0\t", "bad address '300.1.0.0'"),
                                  at("20.3.0.0\t", "prefix length 33 out of range for IPv4"),
                                  at("20.4.0.1\t", "host bits set in 20.4.0.1/16"),
                                  at("20.5.0.0\t", "reserved AS number 0"),
                              }));
  // 40.6.0.0/16 three times: one prefix, two repeats named.
  EXPECT_EQ(report.prefixes, 25u);
  EXPECT_EQ(table->size(), 25u);
  EXPECT_EQ(report.repeated, 2u);
  const int first = line_of(fixture, "40.6.0.0\t16\t64523");
  EXPECT_EQ(report.first_repeated,
            (std::vector<std::string>{
                "line " + std::to_string(first + 1) + ": 40.6.0.0/16 repeats line " + std::to_string(first) +
                    " (origins merged)",
                "line " + std::to_string(first + 2) + ": 40.6.0.0/16 repeats line " + std::to_string(first) +
                    " (origins merged)",
            }));
  EXPECT_FALSE(report.mrt);

  // At least 100 lookup lines must have been checked.
  EXPECT_GE(expect_lookups(*table, kCases + "/lookups.txt"), 100);
}

// kovrin-merge reads tables with a reader of its own (Python); each
// reader's fixture holds for the other, so that a hop's network is the
// same in kovrin's report and in the merge's summary.
TEST(AsTable, TheMergesFixtureGivesItsExpectedLookupsToo) {
  // The merge tool's fixture lives in a sibling directory of kCases. A null report is accepted by
  // load.
  const std::string merge_cases = kCases + "/../merge/as_table";
  std::string error;
  const std::optional<AsTable> table = AsTable::load(merge_cases + "/cases.pfx2as", nullptr, &error);
  ASSERT_TRUE(table) << error;
  EXPECT_GE(expect_lookups(*table, merge_cases + "/lookups.txt"), 40);
}

TEST(AsTable, LookupGivesTheMatchedLengthAndTheScopeOfACoveredAddress) {
  std::string error;
  const auto table = AsTable::parse_text("10.73.0.0 16 65001\n20.0.0.0 8 64500\n20.1.2.0 24 64502\n"
                                         "2400::/12 64530\n2400:1:2:3::1/128 64535\n",
                                         nullptr, &error);
  ASSERT_TRUE(table) << error;
  struct Case {
    const char* addr;
    int len;
    AddressScope scope;
  } cases[] = {
      {"20.1.2.3", 24, AddressScope::kGlobal},   {"20.1.3.0", 8, AddressScope::kGlobal},
      {"10.73.1.1", 16, AddressScope::kPrivate}, {"10.74.1.1", -1, AddressScope::kPrivate},
      {"2400:1:2:3::1", 128, AddressScope::kGlobal}, {"2400:1:2:3::2", 12, AddressScope::kGlobal},
      {"fd00::1", -1, AddressScope::kUniqueLocal},
  };
  for (const Case& c : cases) {
    const AsLookup l = table->lookup(address_of(c.addr));
    EXPECT_EQ(l.prefix_len, c.len) << c.addr;
    EXPECT_EQ(l.scope, c.scope) << c.addr;
    EXPECT_EQ(l.origin == nullptr, c.len < 0) << c.addr;
  }
  // A default Address is of neither family: no origin, and the scope's word is "reserved".
  const AsLookup none = table->lookup(Address());
  EXPECT_EQ(none.origin, nullptr);
  EXPECT_EQ(as_text(none), "reserved");
}

// One line at a time: what it gives, or why it is not used.
TEST(AsTable, EachLineIsReadOrNamed) {
  struct Case {
    const char* line;
    const char* origin;  // as origin_text writes it; null when the line is bad
    const char* why;     // the reason named for a bad line
  } cases[] = {
      {"192.0.2.0\t24\t64500", "64500", nullptr},
      {"192.0.2.0/24 AS64500", "64500", nullptr},
      {"  192.0.2.0   24  as64500  ", "64500", nullptr},
      {"192.0.2.0 24 64500\r", "64500", nullptr},
      {"192.0.2.0 24 64501_64500_64501", "64500_64501", nullptr},
      {"192.0.2.0 24 {64501}", "{64501}", nullptr},
      {"192.0.2.0 24 {64502,64501}_64503_64500,64504", "64503_{64500,64504}_{64501,64502}", nullptr},
      {"192.0.2.0 24 4294967294", "4294967294", nullptr},
      {"0.0.0.0 0 64500", "64500", nullptr},
      {"2001:db8::/32 64500", "64500", nullptr},
      {"192.0.2.0 24 4294967295", nullptr, "reserved AS number 4294967295"},
      {"192.0.2.0 24 99999999999999999999", nullptr, "AS number '99999999999999999999' too large"},
      {"192.0.2.0 24 -1", nullptr, "bad AS number '-1'"},
      {"192.0.2.0 24 64500_", nullptr, "bad AS number ''"},
      {"192.0.2.0 24 {}", nullptr, "bad AS number ''"},
      {"192.0.2.0 24 64500}", nullptr, "bad AS number '64500}'"},
      {"192.0.2.0 24 {64500,x}", nullptr, "bad AS number 'x'"},
      {"192.0.2.0 2x 64500", nullptr, "bad prefix length '2x'"},
      {"192.0.2.0 -1 64500", nullptr, "bad prefix length '-1'"},
      {"192.0.2.0/ 64500", nullptr, "bad prefix length ''"},
      {"192.0.2.0/24", nullptr, "missing origin"},
      {"192.0.2.0 24", nullptr, "missing fields (PREFIX LENGTH ORIGIN)"},
      {"192.0.2.1 24 64500", nullptr, "host bits set in 192.0.2.1/24"},
      {"2001:db8::1 32 64500", nullptr, "host bits set in 2001:db8::1/32"},
      {"2001:db8:: 129 64500", nullptr, "prefix length 129 out of range for IPv6"},
      {"192.0.2 24 64500", nullptr, "bad address '192.0.2'"},
      {"2001:db8:::: 32 64500", nullptr, "bad address '2001:db8::::'"},
  };
  for (const Case& c : cases) {
    AsTable::LoadReport report;
    std::string error;
    // A second, good line keeps the table loadable when the first is bad.
    const auto table = AsTable::parse_text(std::string(c.line) + "\n198.51.100.0 24 64511\n", &report, &error);
    ASSERT_TRUE(table) << c.line << ": " << error;
    if (c.origin != nullptr) {
      EXPECT_EQ(report.bad_lines, 0u) << c.line << ": " << (report.first_bad.empty() ? "" : report.first_bad[0]);
      const Address addr = std::string(c.line).find(':') != std::string::npos ? address_of("2001:db8::1")
                                                                               : address_of("192.0.2.1");
      const AsLookup l = table->lookup(addr);
      ASSERT_NE(l.origin, nullptr) << c.line;
      EXPECT_EQ(origin_text(*l.origin), c.origin) << c.line;
    } else {
      EXPECT_EQ(report.bad_lines, 1u) << c.line;
      EXPECT_EQ(report.first_bad, std::vector<std::string>{std::string("line 1: ") + c.why}) << c.line;
    }
  }
}

TEST(AsTable, OriginKeepsItsPartsApart) {
  std::string error;
  const auto table = AsTable::parse_text("192.0.2.0 24 64500_{64502,64501}\n198.51.100.0 24 {64503,64504}\n"
                                         "203.0.113.0 24 64505_64506\n",
                                         nullptr, &error);
  ASSERT_TRUE(table) << error;
  // 64500_{64502,64501} stores asns {64500, 64501, 64502}: part 0 is the single AS at index 0, and
  // part 1 is the set starting at index 1 with count 2.
  const AsOrigin* mixed = table->lookup(address_of("192.0.2.1")).origin;
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->asns, (std::vector<uint32_t>{64500, 64501, 64502}));
  EXPECT_FALSE(mixed->as_set);
  EXPECT_TRUE(mixed->multi_origin());
  ASSERT_EQ(mixed->parts.size(), 2u);
  EXPECT_FALSE(mixed->parts[0].set);
  EXPECT_TRUE(mixed->parts[1].set);
  EXPECT_EQ(mixed->parts[1].first, 1u);
  EXPECT_EQ(mixed->parts[1].count, 2u);
  // A lone AS set is one part, so as_set is true and multi_origin() is false.
  const AsOrigin* set = table->lookup(address_of("198.51.100.1")).origin;
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->as_set);
  EXPECT_FALSE(set->multi_origin());
  // Two single ASes make two parts: a multi-origin without as_set.
  const AsOrigin* multi = table->lookup(address_of("203.0.113.1")).origin;
  ASSERT_NE(multi, nullptr);
  EXPECT_FALSE(multi->as_set);
  EXPECT_TRUE(multi->multi_origin());
}

TEST(AsTable, NoUsablePrefixIsAnError) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "no usable prefix"},
      {"# only a comment\n\n   \n", "no usable prefix"},
      {"# a bad line\n192.0.2.0 33 64500\n192.0.2.0 24\n",
       "no usable prefix (2 bad, line 2: prefix length 33 out of range for IPv4)"},
  };
  // The same error string is reused; each call overwrites it. With bad lines, the message adds
  // their count and the first one named.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(AsTable::parse_text(c.text, nullptr, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_FALSE(AsTable::load("/nonexistent/kovrin.pfx2as", nullptr, &error));
  // For a file that cannot be read, the message is the path followed by the system's error text.
  EXPECT_EQ(error, "/nonexistent/kovrin.pfx2as: No such file or directory");

  TempDir dir;
  write_file(dir.file("empty"), "");
  EXPECT_FALSE(AsTable::load(dir.file("empty"), nullptr, &error));
  EXPECT_EQ(error, dir.file("empty") + ": no usable prefix");
  // Bytes that are neither text nor an MRT dump are refused by their content, before any parsing.
  write_file(dir.file("binary"), std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_FALSE(AsTable::load(dir.file("binary"), nullptr, &error));
  EXPECT_EQ(error, dir.file("binary") + ": neither a prefix table (text) nor an MRT dump");
}

// The flattened ranges against the plain definition of the longest match:
// random nested prefixes of both families, looked up at random and at every
// prefix's first and last address and their neighbours.
TEST(AsTable, LookupIsTheLongestMatchOfEveryNestedPrefix) {
  // A fixed seed keeps the prefixes, and any failure, the same on every run.
  std::mt19937_64 rng(1);
  struct P {
    bool v6;
    unsigned __int128 start;
    int len;
    uint32_t as;
  };
  std::vector<P> prefixes;
  // Writes the low 4 or 16 bytes of key, most significant first, and lets inet_ntop format them.
  auto text_of = [](bool v6, unsigned __int128 key) {
    uint8_t b[16];
    const int n = v6 ? 16 : 4;
    for (int i = n - 1; i >= 0; --i, key >>= 8) b[i] = static_cast<uint8_t>(key);
    char out[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, b, out, sizeof out);
    return std::string(out);
  };
  // Gives the host bits below a prefix of length len; for IPv4 /24 that is 0xFF. Length 0 is
  // special-cased because shifting a 128-bit value by 128 is undefined.
  auto mask = [](bool v6, int len) -> unsigned __int128 {
    const int bits = v6 ? 128 : 32;
    const unsigned __int128 all = v6 ? ~static_cast<unsigned __int128>(0) : 0xFFFFFFFFu;
    return len == 0 ? all : ((static_cast<unsigned __int128>(1) << (bits - len)) - 1);
  };
  std::string text;
  // Prefixes clustered into a few regions, so that they nest deeply; a
  // few repeats, which merge into multi-origins.
  for (int i = 0; i < 3000; ++i) {
    // Every third prefix is IPv6.
    const bool v6 = i % 3 == 0;
    const int bits = v6 ? 128 : 32;
    // Half of them inside one made before, of the same family.
    if (i >= 3 && rng() % 2 == 0) {
      // Each iteration pushes exactly one prefix, so prefixes[j] was made at iteration j. Stepping
      // back a multiple of 3 stays in the same family. For example, i = 10 picks index 7, 4 or 1,
      // all IPv4.
      const P& outer = prefixes[i - 3 * (1 + rng() % (i / 3))];
      if (outer.len < bits) {
        // The inner length ranges from outer.len + 1 to at most outer.len + 12, capped at the
        // family's width.
        const int len = outer.len + 1 + static_cast<int>(rng() % std::min(bits - outer.len, 12));
        unsigned __int128 key = (static_cast<unsigned __int128>(rng()) << 64) | rng();
        // Random bits are kept only between the outer length and the inner length, so the inner
        // prefix lies inside the outer one with no host bits set.
        key = outer.start | (key & mask(v6, outer.len) & ~mask(v6, len));
        const uint32_t as = 64500 + static_cast<uint32_t>(rng() % 100);
        prefixes.push_back({v6, key, len, as});
        text += text_of(v6, key) + "/" + std::to_string(len) + " " + std::to_string(as) + "\n";
        continue;
      }
    }
    unsigned __int128 key = (static_cast<unsigned __int128>(rng()) << 64) | rng();
    if (!v6) key &= 0xFFFFFFFFu;
    // Keep the top 6 bits of four regions.
    const unsigned __int128 region = static_cast<unsigned __int128>(rng() % 4 + 8) << (bits - 6);
    key = region | (key & mask(v6, 6));
    // Lengths run 6 to 32 for IPv4 and 6 to 128 for IPv6.
    const int len = v6 ? 6 + static_cast<int>(rng() % 123) : 6 + static_cast<int>(rng() % 27);
    key &= ~mask(v6, len);
    const uint32_t as = 64500 + static_cast<uint32_t>(rng() % 100);
    prefixes.push_back({v6, key, len, as});
    text += text_of(v6, key) + "/" + std::to_string(len) + " " + std::to_string(as) + "\n";
  }
  AsTable::LoadReport report;
  std::string error;
  const auto table = AsTable::parse_text(text, &report, &error);
  ASSERT_TRUE(table) << error;
  EXPECT_EQ(report.bad_lines, 0u);

  // The brute-force longest match: every prefix whose network part equals key's at its length. All
  // origins of equal-longest prefixes are merged, sorted and deduplicated, mirroring how repeated
  // lines merge into a multi-origin.
  auto expected = [&](bool v6, unsigned __int128 key) {
    int best = -1;
    std::vector<uint32_t> ases;
    for (const P& p : prefixes) {
      if (p.v6 != v6 || (key & ~mask(v6, p.len)) != p.start || p.len < best) continue;
      if (p.len > best) ases.clear();
      best = p.len;
      ases.push_back(p.as);
    }
    if (best < 0) return std::string("none");
    std::sort(ases.begin(), ases.end());
    ases.erase(std::unique(ases.begin(), ases.end()), ases.end());
    std::string out = "/" + std::to_string(best) + " AS";
    for (size_t i = 0; i < ases.size(); ++i) out += (i ? "_" : "") + std::to_string(ases[i]);
    return out;
  };
  auto check = [&](bool v6, unsigned __int128 key) {
    if (key == 0) return;  // the unspecified address is none
    const AsLookup l = table->lookup(address_of(text_of(v6, key)));
    const std::string got = l.origin ? "/" + std::to_string(l.prefix_len) + " " + as_text(l) : "none";
    ASSERT_EQ(got, expected(v6, key)) << text_of(v6, key);
  };
  // Each prefix's first and last address, and the addresses just outside them, where a flattened
  // range starts or ends. The guards keep the neighbours from wrapping past 0 or the top address.
  for (const P& p : prefixes) {
    const unsigned __int128 last = p.start | mask(p.v6, p.len);
    const unsigned __int128 top = p.v6 ? ~static_cast<unsigned __int128>(0) : 0xFFFFFFFFu;
    check(p.v6, p.start);
    check(p.v6, last);
    if (p.start > 0) check(p.v6, p.start - 1);
    if (last < top) check(p.v6, last + 1);
  }
  // Random addresses, half of each family. Most fall outside the four regions and must come back
  // "none".
  for (int i = 0; i < 3000; ++i) {
    const bool v6 = i % 2 == 0;
    unsigned __int128 key = (static_cast<unsigned __int128>(rng()) << 64) | rng();
    if (!v6) key &= 0xFFFFFFFFu;
    check(v6, key);
  }
}

// A small RIB dump: peers that agree, peers that differ, a path that ends
// in an AS set, an empty path, IPv6 and 4-byte ASes.
std::string small_rib() {
  using namespace mrt_writer;
  Bytes f;
  put_bytes(f, peer_index({{"192.0.2.1", 64496}, {"192.0.2.2", 64497}, {"2001:db8::1", 4200000001u}}));
  put_bytes(f, rib(0, "20.0.0.0", 8, {{0, {{false, {64496, 64500}}}}, {1, {{false, {64497, 64500}}}}}));
  put_bytes(f, rib(1, "20.1.0.0", 16, {{0, {{false, {64496, 64502}}}}, {1, {{false, {64497, 64501}}}}}));
  put_bytes(f, rib(2, "20.2.0.0", 16, {{0, {{false, {64496}}, {true, {64504, 64503}}}}}));
  put_bytes(f, rib(3, "20.3.0.0", 16, {{1, {}}}));
  // 4200000000 and 4200000001 need four-byte AS numbers, above what two bytes hold.
  put_bytes(f, rib(4, "2400::", 12, {{2, {{false, {4200000001u, 64505}}}}}));
  put_bytes(f, rib(5, "2400:1::", 32, {{2, {{false, {4200000001u, 64506, 4200000000u}}}}}));
  return std::string(f.begin(), f.end());
}

void expect_small_rib(const AsTable& table) {
  const std::map<std::string, std::string> expected = {
      {"20.0.0.1", "AS64500"},          {"20.1.0.1", "AS64501_64502"}, {"20.2.0.1", "AS{64503,64504}"},
      {"20.3.0.1", "AS64497"},          {"21.0.0.0", "unknown"},       {"2400::1", "AS64505"},
      {"2400:1::1", "AS4200000000"},    {"2410::", "unknown"},
  };
  for (const auto& [addr, text] : expected) EXPECT_EQ(as_text(table.lookup(address_of(addr))), text) << addr;
}

// Returns the path so that the call can stand in the list of files a test loops over.
std::string gzip(const std::string& bytes, const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(gz);
  return path;
}

std::string bzip2(const std::string& bytes, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  int status;
  // Block size 9, no verbose output, default work factor, per bzlib's write interface.
  BZFILE* bz = BZ2_bzWriteOpen(&status, f, 9, 0, 0);
  BZ2_bzWrite(&status, bz, const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
  BZ2_bzWriteClose(&status, bz, 0, nullptr, nullptr);
  std::fclose(f);
  return path;
}

TEST(AsTable, MrtDumpIsReadThroughBgpdump) {
  TempDir dir;
  const std::string rib = small_rib();
  write_file(dir.file("rib"), rib);
  // Plain, and compressed as collectors publish them: each told by its
  // content.
  for (const std::string& path : {dir.file("rib"), gzip(rib, dir.file("rib.gz")), bzip2(rib, dir.file("rib.bz2"))}) {
    AsTable::LoadReport report;
    std::string error;
    const auto table = AsTable::load(path, &report, &error);
    ASSERT_TRUE(table) << path << ": " << error;
    EXPECT_TRUE(report.mrt) << path;
    // Eight RIB entries come from six records: two peers each for 20.0/8 and 20.1/16, one each for
    // the other four. That gives six prefixes.
    EXPECT_EQ(report.lines, 8u) << path;
    EXPECT_EQ(report.prefixes, 6u) << path;
    EXPECT_EQ(report.bad_lines, 0u) << path;
    expect_small_rib(*table);
  }
}

TEST(AsTable, CompressedTextTableIsText) {
  TempDir dir;
  const std::string text = read_file(kCases + "/cases.pfx2as");
  // Compressed text is recognized as text after decompression, with the same counts as the plain
  // fixture.
  for (const std::string& path : {gzip(text, dir.file("t.gz")), bzip2(text, dir.file("t.bz2"))}) {
    AsTable::LoadReport report;
    std::string error;
    const auto table = AsTable::load(path, &report, &error);
    ASSERT_TRUE(table) << path << ": " << error;
    EXPECT_FALSE(report.mrt);
    EXPECT_EQ(report.prefixes, 25u);
    EXPECT_EQ(report.bad_lines, 11u);
    EXPECT_EQ(as_text(table->lookup(address_of("40.6.1.1"))), "AS64523_64524");
  }
}

TEST(AsTable, MrtFaultsAreNamed) {
  TempDir dir;
  const std::string rib = small_rib();
  write_file(dir.file("rib"), rib);
  std::string error;

  // No bgpdump: what to install.
  EXPECT_FALSE(AsTable::load_mrt(dir.file("rib"), nullptr, &error, "kovrin-test-no-such-bgpdump"));
  EXPECT_EQ(error, "kovrin-test-no-such-bgpdump not found: apt-get install bgpdump (it reads MRT dumps such as " +
                       dir.file("rib") + ")");

  // bgpdump fails: its exit status and its last word.
  EXPECT_FALSE(AsTable::load_mrt(dir.file("missing"), nullptr, &error));
  // Only the start of the message is checked; the part after the exit status is bgpdump's own
  // text.
  EXPECT_EQ(error.rfind("bgpdump " + dir.file("missing") + ": exit status 1: ", 0), 0u) << error;

  // A dump cut short: what bgpdump could not read is a bad entry, the
  // rest is kept.
  write_file(dir.file("cut"), rib.substr(0, rib.size() - 10));
  AsTable::LoadReport report;
  auto table = AsTable::load(dir.file("cut"), &report, &error);
  ASSERT_TRUE(table) << error;
  EXPECT_EQ(report.prefixes, 5u);
  EXPECT_EQ(report.bad_lines, 1u);
  ASSERT_EQ(report.first_bad.size(), 1u);
  EXPECT_NE(report.first_bad[0].find("after entry 7: bgpdump: "), std::string::npos) << report.first_bad[0];
  EXPECT_NE(report.first_bad[0].find("incomplete"), std::string::npos) << report.first_bad[0];

  // A peer table alone: no prefix.
  using namespace mrt_writer;
  const Bytes peers = peer_index({{"192.0.2.1", 64496}});
  write_file(dir.file("peers"), std::string(peers.begin(), peers.end()));
  // A peer index table with no RIB records gives no prefix, and the error says the file was read
  // through bgpdump.
  EXPECT_FALSE(AsTable::load(dir.file("peers"), nullptr, &error));
  EXPECT_EQ(error, dir.file("peers") + ": no usable prefix (read through bgpdump)");
}

}  // namespace
}  // namespace kovrin
