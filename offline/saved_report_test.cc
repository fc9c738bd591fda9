#include "offline/saved_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace offline {
namespace {

SavedReport parsed(const std::string& text) {
  SavedReport report;
  ReportError error;
  EXPECT_TRUE(parse_saved_report(text, report, error)) << error.line << ": " << error.what;
  return report;
}

TEST(SavedReport, TextReportWithDebugLinesAnomaliesDetectionAndNames) {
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
  EXPECT_EQ(r.hops[0].gap_us, 412);
  EXPECT_DOUBLE_EQ(r.hops[0].rtt_ms, 1.234);
  EXPECT_EQ(r.hops[0].router, "192.0.2.1");
  EXPECT_EQ(r.hops[0].name, "gw.example");
  EXPECT_EQ(r.hops[1].router, "0.0.0.0");
  EXPECT_EQ(r.hops[2].gap_us, 2147483647);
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
  EXPECT_EQ(parsed("1.500000 192.0.2.9 500 60 0\n\n00 0.200 10.0.1.1 1189\n\n").hops[0].name, "");
}

TEST(SavedReport, NoHopAnsweredGivesTheDetectionOneEmptyHop) {
  const SavedReport r = parsed("1.500000 192.0.2.9 500 60 0\n# no hop reponses\n\n");
  EXPECT_TRUE(r.hops.empty());
  detect::DetectionState state;
  load_saved_hops(r, "r", state);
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
  };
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
  std::map<std::string, std::string> v = {
      {"start", "1796996661.897750"}, {"size", "500"}, {"load", "60"}, {"delay", "0"}, {"hop", "6"},
      {"rtt", "0.068"}, {"gap", "928"}, {"step", "928"}, {"bound", "258.575"}};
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
    if (std::string(field) == "gap") {
      EXPECT_EQ(std::to_string(r.hops[0].gap_us), text);
    }
  }
  EXPECT_TRUE(std::signbit(parsed(report_with("rtt", "-0.000")).hops[0].rtt_ms));
  EXPECT_DOUBLE_EQ(parsed(report_with("rtt", "1796996661897.750")).hops[0].rtt_ms, 1796996661897.75);
}

TEST(SavedReport, TextNumbersInAnyOtherFormAreRefusedWithTheirLine) {
  struct Field {
    int line;
    const char* name;
    const char* form;
  };
  const char* const whole = "a whole number from -2147483648 to 2147483647";
  const char* const millis = "digits, a point and 3 decimals";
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
    const Field& f = fields.at(field);
    SavedReport r;
    ReportError error;
    EXPECT_FALSE(parse_saved_report(report_with(field, text), r, error));
    EXPECT_EQ(error.line, f.line);
    EXPECT_EQ(error.what, std::string(f.name) + " '" + text + "' is not a number as kovrin prints it (" +
                              f.form + ")");
  }
  // A long text is shown cut.
  SavedReport r;
  ReportError error;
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
  auto with = [](const std::string& from, const std::string& to) {
    std::string text = kJson;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* what;
  };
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
  };
  for (const Case& c : cases) {
    SavedReport r;
    ReportError error;
    EXPECT_FALSE(parse_saved_report(c.text, r, error)) << c.text;
    EXPECT_EQ(error.line, 0);
    EXPECT_EQ(error.what, c.what) << c.text;
  }
}

TEST(SavedReport, LoadingKeepsFiftyHopsAndCutsLongNamesAloud) {
  SavedReport r;
  for (int k = 0; k < 51; ++k) {
    SavedHop hop;
    hop.gap_us = 100 + k;
    hop.router = "10.0.0." + std::to_string(k + 1);
    r.hops.push_back(hop);
  }
  r.hops[3].name = std::string(200, 'n');
  detect::DetectionState state;
  testing::internal::CaptureStderr();
  load_saved_hops(r, "saved.txt", state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kovrin-detect: saved.txt: hop 3: host name cut to 127 bytes\n"
            "kovrin-detect: saved.txt: hops 50 to 50 left out: the detection takes 50 hops\n");
  EXPECT_EQ(state.raw_count, 50);
  EXPECT_EQ(state.raw_table[49].gap, 149);
  EXPECT_STREQ(state.raw_table[49].hop_key, "10.0.0.50");
  EXPECT_STREQ(state.raw_table[49].addr, "10.0.0.50");
  EXPECT_EQ(std::string(state.raw_table[3].extra), std::string(127, 'n'));
}

}  // namespace
}  // namespace offline
