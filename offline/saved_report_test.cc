#include "offline/saved_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "offline/offline_report.h"

namespace offline {
namespace {

// The check is an EXPECT, not an ASSERT, so a refused text only marks the test failed; the report
// still returns, empty or partly filled, and the caller's own checks then fail too. The streamed
// line and message say where parsing stopped.
SavedReport parsed(const std::string& text) {
  SavedReport report;
  ReportError error;
  EXPECT_TRUE(parse_saved_report(text, report, error)) << error.line << ": " << error.what;
  return report;
}

TEST(SavedReport, TextReportWithDebugLinesAnomaliesDetectionAndNames) {
  // Lines before the summary line, here debug lines in the forms that analyse_replies prints, do
  // not stop the parse. The two anomaly lines follow the summary line in the "HOP ROUTER loop" and
  // "HOP SECOND FIRST" forms. After the empty line come hop lines with detection columns, the conf
  // line, and the rtt line.
  const SavedReport r = parsed(
      "probe_once() with [40 0]\n"
      "3 0 1700000000.250100 10.73.3.2\n"
      "1700000000.250000 192.0.2.9 1000 40 0\n"
      "7 192.0.2.3 loop\n"
      "2 192.0.2.77 192.0.2.2\n"
      "\n"
      "00   1.234       192.0.2.1    412    412 . 582.037 ub gw.example\n"
      "01   0.000         0.0.0.0      0      0 .   0.000 uk 0.0.0.0\n"
      "02   1.301       192.0.2.3 2147483647 2147483647 1     inf lb r3\n"
      "conf = 0.956\n"
      "\n"
      "rtt = 1.734 ( 192.0.2.9 )\n"
      "\n");
  EXPECT_EQ(r.pkt_size, 1000);
  EXPECT_EQ(r.udp_pkt_num, 40);
  ASSERT_EQ(r.hops.size(), 3u);
  // The hop line's first 412 is the gap that is kept; the second is the cleaned-gap column of the
  // detection.
  EXPECT_EQ(r.hops[0].gap_us, 412);
  EXPECT_DOUBLE_EQ(r.hops[0].rtt_ms, 1.234);
  EXPECT_EQ(r.hops[0].router, "192.0.2.1");
  EXPECT_EQ(r.hops[0].name, "gw.example");
  EXPECT_EQ(r.hops[1].router, "0.0.0.0");
  // 2147483647 is the largest 32-bit signed value, the top of the range a gap may take.
  EXPECT_EQ(r.hops[2].gap_us, 2147483647);
  // The name is the last column, after the cleaned gap, the count, the bound and the two-letter
  // kind.
  EXPECT_EQ(r.hops[2].name, "r3");
}

TEST(SavedReport, TextReportWithoutDetectionColumns) {
  // A name is all that follows the gap; CR LF line endings are read too.
  const SavedReport r = parsed(
      "1.500000 192.0.2.9 500 60 3\r\n\r\n"
      "00   0.210        10.0.1.1   1189 10.0.1.1\r\n"
      "01   0.410        10.0.1.2   -12 r2.example\r\n\r\n");
  ASSERT_EQ(r.hops.size(), 2u);
  EXPECT_EQ(r.hops[1].gap_us, -12);
  EXPECT_EQ(r.hops[1].name, "r2.example");
  // A hop line that ends at its gap gives an empty name.
  EXPECT_EQ(parsed("1.500000 192.0.2.9 500 60 0\n\n00 0.200 10.0.1.1 1189\n\n").hops[0].name, "");
}

TEST(SavedReport, NoHopAnsweredGivesTheDetectionOneEmptyHop) {
  // The "# no hop reponses" line, followed by the empty line, stands where the hop lines would be,
  // and parses with no hops at all.
  const SavedReport r = parsed("1.500000 192.0.2.9 500 60 0\n# no hop reponses\n\n");
  EXPECT_TRUE(r.hops.empty());
  detect::DetectionState state;
  load_saved_hops(r, "r", state);
  // Even with no hops, the detection table gets one entry: gap 0, keyed by the IPv4 unspecified
  // address.
  EXPECT_EQ(state.raw_count, 1);
  EXPECT_EQ(state.raw_table[0].gap, 0);
  EXPECT_STREQ(state.raw_table[0].hop_key, "0.0.0.0");
}

TEST(SavedReport, TextThatIsNoReportIsRefusedWithItsLine) {
  const std::string head = "1.500000 192.0.2.9 500 60 0\n";
  struct Case {
    std::string text;
    int line;
    const char* what;
  };
  const Case cases[] = {
      {"", 0, "no summary line (start time, destination, packet size, load packets, delay): not a kovrin report"},
      {"1 100 a b k\n", 0, "no summary line (start time, destination, packet size, load packets, delay): not a kovrin report"},
      {head + "7 192.0.2.3 lop\n\n", 2, "neither an anomaly line nor the end of them"},
      {head, 2, "the report ends before its hop lines"},
      {head + "\n00 0.200 10.0.1.1 1189\n", 4, "the report ends inside its hop lines (cut short?)"},
      {head + "\n00 0.200 10.0.1.1 1189 1189 . 1.000 ub\nconf = 1.000\n", 5, "the empty line after the conf line is missing"},
      {head + "\n\n", 3, "no hop lines"},
      {head + "\n01 0.200 10.0.1.1 1189\n\n", 3, "not the hop line that comes next (hop, rtt, router, gap, name)"},
      {head + "\n00 0.200 10.0.1.1 1189\n00 0.200 10.0.1.1 1189\n\n", 4, "not the hop line that comes next (hop, rtt, router, gap, name)"},
      {head + "\n00 0.200 10.0.1.x 1189\n\n", 3, "not the hop line that comes next (hop, rtt, router, gap, name)"},
      {head + "\n00 0.200 10.0.1.1 2147483648\n\n", 3,
       "gap '2147483648' is not a number as kovrin prints it (a whole number from -2147483648 to 2147483647)"},
      {head + "\n0 0.200 10.0.1.1 1189\n\n", 3, "not the hop line that comes next (hop, rtt, router, gap, name)"},
      {head + "\n00 0.200 10.0.1.1 1189 1189 . 1.000 xx\nconf =\n\n", 3,
       "not the hop line that comes next (hop, rtt, router, gap, detection columns, name)"},
      {head + "\n00 0.200 10.0.1.1 1189\nconf =\n\n", 3,
       "not the hop line that comes next (hop, rtt, router, gap, detection columns, name)"},
      // The path's round trip: never negative (an answer to a load packet
      // once gave one), and a number as kovrin prints it.
      {head + "\n00 0.200 10.0.1.1 1189\n\nrtt = -0.180 ( 192.0.2.9 )\n\n", 5,
       "round trip '-0.180' is negative: kovrin reports no round trip below 0"},
      {head + "\n00 0.200 10.0.1.1 1189\n\nrtt = -0.000 ( 192.0.2.9 )\n\n", 5,
       "round trip '-0.000' is negative: kovrin reports no round trip below 0"},
      {head + "\n00 0.200 10.0.1.1 1189\n\nrtt = nan ( 192.0.2.9 )\n\n", 5,
       "round trip 'nan' is not a number as kovrin prints it (digits, a point and 3 decimals)"},
  };
  // Every case must be refused with exactly its line and message; the text is streamed so that a
  // failing case can be told apart.
  for (const Case& c : cases) {
    SavedReport r;
    ReportError error;
    EXPECT_FALSE(parse_saved_report(c.text, r, error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_EQ(error.what, c.what) << c.text;
  }
}

// One hop of a real -o report with one number replaced: "start", "size",
// "load" and "delay" on line 1, the anomaly's "hop" on line 2, "rtt", "gap",
// "step" and "bound" on line 4.
std::string report_with(const std::string& field, const std::string& text) {
  // Default values for the fields of one report; report_with swaps a single one for the text under
  // test.
  std::map<std::string, std::string> v = {
      {"start", "1796996661.897750"}, {"size", "500"}, {"load", "60"}, {"delay", "0"}, {"hop", "6"},
      {"rtt", "0.068"}, {"gap", "928"}, {"step", "928"}, {"bound", "258.575"}};
  // at() throws std::out_of_range for a field that is not in the map, so a misspelt case stops the
  // test instead of adding a key that the text never uses.
  v.at(field) = text;
  return v["start"] + " 10.75.0.1 " + v["size"] + " " + v["load"] + " " + v["delay"] + "\n" + v["hop"] +
         " 10.73.4.2 loop\n\n00 " + v["rtt"] + "       10.73.0.2 " + v["gap"] + " " + v["step"] + " . " +
         v["bound"] + " ub r1.lab.example\nconf = 0.968\n\n";
}

TEST(SavedReport, TextNumbersInEveryFormKovrinPrints) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtt", "-0.000"},  // a round trip below 0.5 us across a step of the clock
      {"rtt", "1796996661897.750"},
      {"gap", "0"},
      {"gap", "-2147483648"},
      {"gap", "2147483647"},
      {"step", "-12"},
      {"bound", "-3.250"},
      {"bound", "inf"},   // gap 0 on hop 0 when cleaning kept no hop
      {"bound", "nan"},   // ... and a load of 0 packets as well
      {"bound", "-nan"},  // the same as glibc prints it
      {"delay", "1000000"},
      {"hop", "0"},
  };
  for (const auto& [field, text] : cases) {
    SCOPED_TRACE(std::string(field) + " " + text);
    const SavedReport r = parsed(report_with(field, text));
    ASSERT_EQ(r.hops.size(), 1u);
    // Only the gap is checked by value: std::to_string of the parsed int must give back the very
    // text. For example, "-2147483648" gives -2147483648, so no value is clamped.
    if (std::string(field) == "gap") {
      EXPECT_EQ(std::to_string(r.hops[0].gap_us), text);
    }
  }
  // A hop's rtt of "-0.000" is accepted and keeps its sign bit. A path rtt line with "-0.000" is
  // refused in the test above.
  EXPECT_TRUE(std::signbit(parsed(report_with("rtt", "-0.000")).hops[0].rtt_ms));
  // A thirteen-digit rtt with three decimals still parses to the same double.
  EXPECT_DOUBLE_EQ(parsed(report_with("rtt", "1796996661897.750")).hops[0].rtt_ms, 1796996661897.75);
}

TEST(SavedReport, TextNumbersInAnyOtherFormAreRefusedWithTheirLine) {
  struct Field {
    int line;
    const char* name;
    const char* form;
  };
  // The expected form is part of the message, so one text per form is shared by the fields that
  // use it.
  const char* const whole = "a whole number from -2147483648 to 2147483647";
  const char* const millis = "digits, a point and 3 decimals";
  // For each field: the line that report_with puts it on, its name in the message, and the form
  // the message describes.
  const std::map<std::string, Field> fields = {
      {"start", {1, "start time", "digits, a point and 6 decimals"}},
      {"size", {1, "packet size", whole}},
      {"load", {1, "load packets", whole}},
      {"delay", {1, "delay", whole}},
      {"hop", {2, "hop", "a whole number from 0 to 2147483647"}},
      {"rtt", {4, "rtt", millis}},
      {"gap", {4, "gap", whole}},
      {"step", {4, "cleaned gap", whole}},
      {"bound", {4, "bound", "digits, a point and 3 decimals, inf or nan"}},
  };
  // Refused forms include hex, exponents, a leading plus, leading zeros, "-0" for a whole number,
  // too few or too many decimals, and any spelling of inf or nan other than the lowercase "inf",
  // "nan" and "-nan" that a bound may take.
  const std::pair<const char*, const char*> cases[] = {
      {"start", "nan"}, {"start", "1796996661.8977"}, {"start", "1.79699666189775e9"},
      {"size", "0x1F4"}, {"size", "+500"}, {"size", "0500"}, {"size", "2147483648"},
      {"load", "-0"}, {"delay", "1e3"},
      {"hop", "06"}, {"hop", "-1"},
      {"rtt", "nan"}, {"rtt", "-nan"}, {"rtt", "inf"}, {"rtt", "-inf"}, {"rtt", "0x1A"},
      {"rtt", "0x1.1p3"}, {"rtt", "6.8e-2"}, {"rtt", "0.07"}, {"rtt", "0.0680"}, {"rtt", ".068"},
      {"rtt", "00.068"}, {"rtt", "+0.068"}, {"rtt", "0.068ms"},
      {"gap", "nan"}, {"gap", "0x10"}, {"gap", "1e3"}, {"gap", "928.0"}, {"gap", "0928"},
      {"gap", "-2147483649"},
      {"step", "inf"}, {"step", "0x3A0"},
      {"bound", "-inf"}, {"bound", "INF"}, {"bound", "infinity"}, {"bound", "NaN"},
      {"bound", "nan(0x1)"}, {"bound", "258.57"}, {"bound", "2.58575e2"}, {"bound", "0x1p8"},
  };
  for (const auto& [field, text] : cases) {
    SCOPED_TRACE(std::string(field) + " " + text);
    // at() throws for a field that is missing from the table, so every case field must have its
    // expected line and form.
    const Field& f = fields.at(field);
    SavedReport r;
    ReportError error;
    EXPECT_FALSE(parse_saved_report(report_with(field, text), r, error));
    EXPECT_EQ(error.line, f.line);
    // The message quotes the text exactly as given, so each case's text appears in it unchanged.
    EXPECT_EQ(error.what, std::string(f.name) + " '" + text + "' is not a number as kovrin prints it (" +
                              f.form + ")");
  }
  // A long text is shown cut.
  SavedReport r;
  ReportError error;
  // 400 nines followed by ".000": the message quotes only the first 40 characters of the text,
  // followed by "...".
  EXPECT_FALSE(parse_saved_report(report_with("rtt", std::string(400, '9') + ".000"), r, error));
  EXPECT_EQ(error.what, "rtt '" + std::string(40, '9') + "...' is not a number as kovrin prints it (" +
                            millis + ")");
}

const char* const kJson =
    R"({"schema": "kovrin-report", "schema_version": 1,
        "settings": {"pkt_size": 1000, "udp_pkt_num": 40},
        "hops": [{"hop": 0, "router": "10.0.1.1", "name": "gw\udcff", "head_rtt_ms": 0.21, "gap_us": 1189},
                 {"hop": 1, "router": null, "head_rtt_ms": null, "gap_us": 0}]})";

TEST(SavedReport, JsonReport) {
  // Whitespace before the opening brace still parses as JSON.
  const SavedReport r = parsed(std::string("\n ") + kJson);
  EXPECT_EQ(r.pkt_size, 1000);
  EXPECT_EQ(r.udp_pkt_num, 40);
  ASSERT_EQ(r.hops.size(), 2u);
  EXPECT_EQ(r.hops[0].name, "gw\xff");
  EXPECT_DOUBLE_EQ(r.hops[0].rtt_ms, 0.21);
  EXPECT_EQ(r.hops[1].router, "0.0.0.0");
  EXPECT_EQ(r.hops[1].rtt_ms, 0.0);
}

TEST(SavedReport, JsonThatIsNoReportIsRefused) {
  // Replaces only the first occurrence of "from". If "from" is not in kJson, find returns npos and
  // replace throws std::out_of_range, so a stale case cannot pass unchanged.
  auto with = [](const std::string& from, const std::string& to) {
    std::string text = kJson;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* what;
  };
  // "{" alone fails at byte 2, where a member name should be. "1000.5" counts as lacking
  // "pkt_size", since a size must be whole. "hop": 2 in the second entry fails because hops must
  // be numbered by their position. The last three cases add a top-level "rtt_ms" in front of
  // "hops".
  const Case cases[] = {
      {"{", "a member name should be here at byte 2"},
      {with("kovrin-report", "kovrin-detect-report"), "not a kovrin report (its \"schema\" is not \"kovrin-report\")"},
      {with("\"schema_version\": 1", "\"schema_version\": 2"), "schema version 2 is newer than this program reads (1)"},
      {with("\"schema_version\": 1", "\"schema_version\": \"1\""), "\"schema_version\" is missing or not a whole number"},
      {with("\"pkt_size\": 1000", "\"pkt_size\": 1000.5"), "\"settings\" lacks \"pkt_size\" or \"udp_pkt_num\""},
      {with("\"hops\": [", "\"hop\": ["), "no \"hops\" array"},
      {with("\"hop\": 1", "\"hop\": 2"), "hops[1]: \"hop\" is not 1"},
      {with("\"gap_us\": 0", "\"gap_us\": 2147483648"), "hops[1]: \"gap_us\" is missing or not a 32-bit whole number"},
      {with("\"router\": null", "\"router\": \"10.0.1\""), "hops[1]: \"router\" is neither null nor a dotted address"},
      // kovrin writes "inf" and "nan" for bounds, never for a round trip.
      {with("\"head_rtt_ms\": 0.21", "\"head_rtt_ms\": \"nan\""), "hops[0]: \"head_rtt_ms\" is neither null nor a finite number"},
      {with("\"head_rtt_ms\": 0.21", "\"head_rtt_ms\": 1e999"), "hops[0]: \"head_rtt_ms\" is neither null nor a finite number"},
      {with("\"hops\": [", "\"rtt_ms\": -0.180, \"hops\": ["), "\"rtt_ms\" is negative: kovrin reports no round trip below 0"},
      {with("\"hops\": [", "\"rtt_ms\": -0.0, \"hops\": ["), "\"rtt_ms\" is negative: kovrin reports no round trip below 0"},
      {with("\"hops\": [", "\"rtt_ms\": \"1.2\", \"hops\": ["), "\"rtt_ms\" is neither null nor a finite number"},
  };
  for (const Case& c : cases) {
    SavedReport r;
    ReportError error;
    EXPECT_FALSE(parse_saved_report(c.text, r, error)) << c.text;
    // JSON errors carry no line; their position, if any, is inside the message.
    EXPECT_EQ(error.line, 0);
    EXPECT_EQ(error.what, c.what) << c.text;
  }
}

// An IPv6 run as kovrin prints it: the address column 39 wide, "::" for the
// silent hop, with -o and -x.
const char* const kIpv6Text =
    "1796996661.897750 fd00:75::1 500 60 0\n"
    "3 fd00:73:3::2 loop\n"
    "2 fd00:73:9::2 fd00:73:2::2\n"
    "\n"
    "00   0.068                              fd00:73::2    928    928 . 258.575 ub r1.lab.example\n"
    "01   0.000                                      ::      0      0 .   0.000 uk ::\n"
    "02   0.360 fd00:0073:0002:0000:0000:0000:0000:0002    849    849 . 282.686 lb r3\n"
    "03   0.541                            fd00:73:3::2  26792  26762 1   8.968 ub fd00:73:3::2\n"
    "conf = 0.968\n"
    "\n"
    "rtt = 0.651 ( fd00:75::1 )\n"
    "\n";

TEST(SavedReport, Ipv6TextReport) {
  // The summary line's destination, fd00:75::1, makes this report IPv6; the column padding around
  // the 39-wide address is read as plain spacing.
  const SavedReport r = parsed(kIpv6Text);
  EXPECT_EQ(r.family, AddressFamily::kIpv6);
  EXPECT_EQ(r.pkt_size, 500);
  ASSERT_EQ(r.hops.size(), 4u);
  EXPECT_EQ(r.hops[0].router, "fd00:73::2");
  EXPECT_EQ(r.hops[0].name, "r1.lab.example");
  EXPECT_EQ(r.hops[1].router, "::");
  // The router written with every group in full is stored in its shortest RFC 5952 form, so all
  // spellings of an address give one key.
  EXPECT_EQ(r.hops[2].router, "fd00:73:2::2");  // the router keyed in its RFC 5952 form
  EXPECT_EQ(r.hops[3].gap_us, 26792);
  // An IPv4 destination in the summary line gives an IPv4 report.
  EXPECT_EQ(parsed("1.000000 192.0.2.9 500 60 0\n\n00 0.200 10.0.1.1 1189\n\n").family, AddressFamily::kIpv4);

  // The table of kovrin-detect: the 39 columns of kovrin's own report (three
  // hops with a gap are too few to clean: inf on the first, as for IPv4).
  detect::DetectionState state;
  load_saved_hops(r, "r", state);
  // The FitTable is made on the heap and passed by reference; the temporary lives until the end of
  // this statement, which is as long as detect_chokes needs it.
  detect::detect_chokes(state, *std::make_unique<detect::FitTable>());
  EXPECT_STREQ(state.raw_table[2].hop_key, "fd00:73:2::2");
  EXPECT_STREQ(state.raw_table[2].addr, "fd00:73:2::2");
  EXPECT_STREQ(state.raw_table[1].hop_key, "::");
  // open_memstream (POSIX) writes into a buffer that it grows; text and length are only set once
  // the stream is closed, and the caller must free the buffer.
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  // kIpv6AddrWidth gives the address column the 39 characters of the full IPv6 form, which the
  // padding in the expected line below shows.
  print_offline_report(out, state, r.pkt_size, r.udp_pkt_num, kIpv6AddrWidth);
  std::fclose(out);
  const std::string table(text, length);
  std::free(text);
  // The first row reads: gap 928, the step, rtt 0.068, router, name, a bound of inf and kind ub.
  // With only three hops that have a gap, cleaning keeps none, hence inf.
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "928   0           0.068 fd00:73::2                              r1.lab.example     inf ub fd00:73::2");

  // No router answered: the one empty hop is keyed "::".
  const SavedReport none = parsed("1.500000 fd00:75::1 500 60 0\n# no hop reponses\n\n");
  EXPECT_EQ(none.family, AddressFamily::kIpv6);
  load_saved_hops(none, "r", state);
  EXPECT_EQ(state.raw_count, 1);
  EXPECT_STREQ(state.raw_table[0].hop_key, "::");
}

TEST(SavedReport, Ipv6AddressesAreKeyedInTheirRfc5952Form) {
  // Upper case is lowered and leading zeros are dropped. "::" replaces only the longest run of two
  // or more zero groups, and of two equal runs the first one. A run of one zero group is written
  // out as "0".
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FD00:0075:0:0:0:0:0:1", "fd00:75::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"fd00:73::1:2:3:4:5", "fd00:73:0:1:2:3:4:5"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [written, keyed] : cases) {
    SCOPED_TRACE(written);
    // Each spelling is put in as the router of a single hop line in an IPv6 report.
    const SavedReport r = parsed(std::string("1.500000 fd00:75::1 500 60 0\n\n00 0.200 ") + written +
                                 " 1189\n\n");
    ASSERT_EQ(r.hops.size(), 1u);
    EXPECT_EQ(r.hops[0].router, keyed);
  }
}

TEST(SavedReport, Ipv6TextThatIsNoReportOrMixesFamiliesIsRefused) {
  const std::string head = "1.500000 fd00:75::1 500 60 0\n";
  const std::string v4head = "1.500000 192.0.2.9 500 60 0\n";
  const char* const no_hop = "not the hop line that comes next (hop, rtt, router, gap, name)";
  const char* const no_summary =
      "no summary line (start time, destination, packet size, load packets, delay): not a kovrin report";
  struct Case {
    std::string text;
    int line;
    std::string what;
  };
  const Case cases[] = {
      // Not an address: the line is no hop line, or no summary line.
      {head + "\n00 0.200 fd00::g 1189\n\n", 3, no_hop},
      {head + "\n00 0.200 fd00:::1 1189\n\n", 3, no_hop},
      {head + "\n00 0.200 1:2:3:4:5:6:7:8:9 1189\n\n", 3, no_hop},
      {head + "\n00 0.200 12345::1 1189\n\n", 3, no_hop},
      {head + "\n00 0.200 fe80::1%eth0 1189\n\n", 3, no_hop},
      {head + "\n00 0.200 fd00::1/64 1189\n\n", 3, no_hop},
      {head + "\n00 0.200 ::ffff:10.0.1.1 1189\n\n", 3, no_hop},  // kovrin writes no dotted tail
      {head + "\n00 0.200 : 1189\n\n", 3, no_hop},
      {"1.500000 fd00::75::1 500 60 0\n\n00 0.200 fd00::1 1189\n\n", 0, no_summary},
      // Both families in one report, on whichever line has the other one.
      {v4head + "\n00 0.200 10.0.1.1 1189\n01 0.300 fd00::2 1190\n\n", 4,
       "router 'fd00::2' is an IPv6 address in an IPv4 report (one address family per report)"},
      {v4head + "\n00 0.200 :: 0\n\n", 3,
       "router '::' is an IPv6 address in an IPv4 report (one address family per report)"},
      {head + "\n00 0.200 0.0.0.0 0 0 . 0.000 uk\nconf =\n\n", 3,
       "router '0.0.0.0' is an IPv4 address in an IPv6 report (one address family per report)"},
      {head + "2 fd00::9 10.0.1.2\n\n00 0.200 fd00::1 1189\n\n", 2,
       "address '10.0.1.2' is an IPv4 address in an IPv6 report (one address family per report)"},
      {head + "7 10.0.1.3 loop\n\n00 0.200 fd00::1 1189\n\n", 2,
       "address '10.0.1.3' is an IPv4 address in an IPv6 report (one address family per report)"},
      {head + "\n00 0.200 fd00::1 1189 1189 . 1.000 ub\nconf = 1.000\n\nrtt = 0.651 ( 192.0.2.9 )\n\n", 6,
       "rtt address '192.0.2.9' is an IPv4 address in an IPv6 report (one address family per report)"},
      {v4head + "\n00 0.200 10.0.1.1 1189\n\nrtt = 0.651 ( fd00:75::1 )\n\n", 5,
       "rtt address 'fd00:75::1' is an IPv6 address in an IPv4 report (one address family per report)"},
  };
  // Each case must fail with its exact line and message.
  for (const Case& c : cases) {
    SavedReport r;
    ReportError error;
    EXPECT_FALSE(parse_saved_report(c.text, r, error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_EQ(error.what, c.what) << c.text;
  }
}

const char* const kIpv6Json =
    R"({"schema": "kovrin-report", "schema_version": 1,
        "settings": {"udp_pkt_num": 40, "pkt_size": 1000, "self_ip": null, "family": "ipv6"},
        "start_time": 1.5, "destination": "fd00:75::1",
        "anomalies": [{"kind": "two_addresses", "hop": 1, "first": "fd00:73:9::2", "second": "fd00:73:2::2"}],
        "hops": [{"hop": 0, "router": "fd00:73::2", "name": "gw", "head_rtt_ms": 0.21, "gap_us": 1189},
                 {"hop": 1, "router": null, "head_rtt_ms": null, "gap_us": 0},
                 {"hop": 2, "router": "FD00:73:0:0:0:0:0:3", "head_rtt_ms": 0.4, "gap_us": 1190}],
        "rtt_ms": 0.651, "rtt_source": "fd00:75::1"})";

TEST(SavedReport, Ipv6JsonReport) {
  const SavedReport r = parsed(kIpv6Json);
  EXPECT_EQ(r.family, AddressFamily::kIpv6);
  EXPECT_EQ(r.pkt_size, 1000);
  ASSERT_EQ(r.hops.size(), 3u);
  EXPECT_EQ(r.hops[0].router, "fd00:73::2");
  EXPECT_EQ(r.hops[1].router, "::");
  EXPECT_EQ(r.hops[2].router, "fd00:73::3");
  // "family" is read, and "ipv4" is the IPv4 that its absence means.
  std::string v4 = kJson;
  // Replacing zero characters inserts the member in front of "udp_pkt_num" without removing
  // anything.
  v4.replace(v4.find("\"udp_pkt_num\""), 0, "\"family\": \"ipv4\", ");
  EXPECT_EQ(parsed(v4).family, AddressFamily::kIpv4);
  EXPECT_EQ(parsed(v4).hops[1].router, "0.0.0.0");
}

TEST(SavedReport, Ipv6JsonThatIsNoReportOrMixesFamiliesIsRefused) {
  auto with = [](const char* doc, const std::string& from, const std::string& to) {
    std::string text = doc;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // In both cases that carry this hint, the document has no "family", so it is read as IPv4.
  const std::string hint = "; an IPv6 report has \"family\": \"ipv6\" in \"settings\"";
  struct Case {
    std::string text;
    std::string what;
  };
  // The "family" value must be exactly the string "ipv4" or "ipv6"; case and type both matter.
  // Each mixed address is named by its member path, such as "anomalies[0]: \"first\"", together
  // with its text.
  const Case cases[] = {
      {with(kIpv6Json, "\"ipv6\"", "\"IPv6\""), "\"settings\": \"family\" is neither \"ipv4\" nor \"ipv6\""},
      {with(kIpv6Json, "\"ipv6\"", "6"), "\"settings\": \"family\" is neither \"ipv4\" nor \"ipv6\""},
      {with(kIpv6Json, "\"fd00:73::2\"", "\"fd00::73::2\""), "hops[0]: \"router\" is neither null nor an IPv6 address"},
      {with(kIpv6Json, "\"fd00:73::2\"", "\"::ffff:10.0.1.1\""), "hops[0]: \"router\" is neither null nor an IPv6 address"},
      {with(kIpv6Json, "\"fd00:73::2\"", "\"10.73.0.2\""),
       "hops[0]: \"router\" '10.73.0.2' is an IPv4 address in an IPv6 report (one address family per report)"},
      {with(kIpv6Json, "\"destination\": \"fd00:75::1\"", "\"destination\": \"10.75.0.1\""),
       "\"destination\" '10.75.0.1' is an IPv4 address in an IPv6 report (one address family per report)"},
      {with(kIpv6Json, "\"self_ip\": null", "\"self_ip\": \"10.0.0.7\""),
       "\"settings\": \"self_ip\" '10.0.0.7' is an IPv4 address in an IPv6 report (one address family per report)"},
      {with(kIpv6Json, "\"first\": \"fd00:73:9::2\"", "\"first\": \"10.0.0.9\""),
       "anomalies[0]: \"first\" '10.0.0.9' is an IPv4 address in an IPv6 report (one address family per report)"},
      {with(kIpv6Json, "\"rtt_source\": \"fd00:75::1\"", "\"rtt_source\": \"10.75.0.1\""),
       "\"rtt_source\" '10.75.0.1' is an IPv4 address in an IPv6 report (one address family per report)"},
      // Without "family" the document is IPv4, whose IPv6 router is a mix.
      {with(kIpv6Json, ", \"family\": \"ipv6\"", ""),
       "\"destination\" 'fd00:75::1' is an IPv6 address in an IPv4 report (one address family per report" + hint + ")"},
      {with(kJson, "\"router\": \"10.0.1.1\"", "\"router\": \"fd00::1\""),
       "hops[0]: \"router\" 'fd00::1' is an IPv6 address in an IPv4 report (one address family per report" + hint + ")"},
  };
  for (const Case& c : cases) {
    SavedReport r;
    ReportError error;
    EXPECT_FALSE(parse_saved_report(c.text, r, error)) << c.text;
    // As in the IPv4 JSON refusals, the line is always 0.
    EXPECT_EQ(error.line, 0);
    EXPECT_EQ(error.what, c.what) << c.text;
  }
}

TEST(SavedReport, LoadingKeepsFiftyHopsAndCutsLongNamesAloud) {
  SavedReport r;
  // 51 hops; hop k has gap 100 + k and router 10.0.0.(k + 1), so hop 49 has gap 149 and router
  // 10.0.0.50.
  for (int k = 0; k < 51; ++k) {
    SavedHop hop;
    hop.gap_us = 100 + k;
    hop.router = "10.0.0." + std::to_string(k + 1);
    r.hops.push_back(hop);
  }
  // A 200-byte name on hop 3, to check the cut to 127 bytes.
  r.hops[3].name = std::string(200, 'n');
  detect::DetectionState state;
  // CaptureStderr is from gtest's internal namespace; it collects what load_saved_hops writes to
  // stderr so that the warnings can be compared.
  testing::internal::CaptureStderr();
  load_saved_hops(r, "saved.txt", state);
  // Each warning starts with the program name and the source name passed in ("saved.txt"). Hop 50,
  // the 51st, is the only one left out, hence "hops 50 to 50".
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kovrin-detect: saved.txt: hop 3: host name cut to 127 bytes\n"
            "kovrin-detect: saved.txt: hops 50 to 50 left out: the detection takes 50 hops\n");
  EXPECT_EQ(state.raw_count, 50);
  // The last kept entry is hop 49: gap 100 + 49 = 149, keyed and addressed by its router.
  EXPECT_EQ(state.raw_table[49].gap, 149);
  EXPECT_STREQ(state.raw_table[49].hop_key, "10.0.0.50");
  EXPECT_STREQ(state.raw_table[49].addr, "10.0.0.50");
  // The name is kept in the entry's extra field, cut to its first 127 bytes.
  EXPECT_EQ(std::string(state.raw_table[3].extra), std::string(127, 'n'));
}

}  // namespace
}  // namespace offline
