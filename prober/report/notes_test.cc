#include "prober/report/notes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "prober/survey/survey.h"
#include "prober/test_util.h"

namespace kovrin {
namespace {

using testing_util::ip;
using testing_util::the_run;

// The rules that fired, as their letters: "a" low confidence, "b" rank 1
// on the first hop, "c" the gap falls at or after rank 1, "d" two
// addresses at a hop, "e" a gap that cleaning more than halved.
std::string fired(const WeakAnswer& w) {
  std::string s;
  if (w.low_confidence_hop >= 0) s += 'a';
  if (w.first_hop >= 0) s += 'b';
  if (w.fall_hop >= 0) s += 'c';
  if (w.two_address_hop >= 0) s += 'd';
  if (w.lowered_hop >= 0) s += 'e';
  return s;
}

std::string captured(void (*write)(const Run&, FILE*), const kovrin::Run& run) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write(run, out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

class NotesTest : public testing_util::ProberTest {
 protected:
  // A run whose hop k has gaps[k] µs, answered from 10.0.0.(k + 1); the
  // hops in two_addresses also from a second address.  With -o the
  // detection has run over it.
  kovrin::Run& path(const std::vector<int>& gaps, bool online_detect, const std::vector<int>& two_addresses = {},
            bool stable_flow = false) {
    kovrin::Run& run = the_run();
    run.plan.online_detect = online_detect;
    run.plan.stable_flow = stable_flow;
    AnalysisResults& a = run.analysis;
    for (size_t k = 0; k < gaps.size(); ++k) {
      a.probe_hops[k].router = ip(10, 0, 0, static_cast<int>(k) + 1);
      a.probe_hops[k].gap_sec = gaps[k] / 1e6;
      a.max_hop = static_cast<int>(k);
    }
    for (int k : two_addresses) {
      a.anomalies[a.anomaly_count++] =
          Anomaly{AnomalyKind::kTwoAddresses, k, ip(10, 0, 9, k + 1), a.probe_hops[k].router};
    }
    if (online_detect) run_detection(testing_util::the_prober(), run);
    return run;
  }
};

// Which rule fires on which gaps.  A single bottleneck, whose gap stays up
// behind it (shrinking by the few measurement packets that leave the train
// on the way), fires none.
TEST_F(NotesTest, RulesTable) {
  struct Case {
    const char* what;
    std::vector<int> gaps;
    bool online_detect;
    std::vector<int> two_addresses;
    bool stable_flow;
    const char* rules;
  };
  const Case cases[] = {
      {"one bottleneck at hop 04", {646, 633, 651, 605, 27039, 26998, 26967}, true, {}, false, ""},
      {"one bottleneck at the last hop", {600, 640, 590, 610, 620, 600, 630, 5400}, true, {}, false, ""},
      {"two bottlenecks, the later tighter", {600, 620, 5200, 5150, 5100, 27000, 26950, 26900}, true, {}, false,
       ""},
      {"no step: rank 1 on hop 00", {1189, 1169, 1150, 1129, 1110, 1090}, true, {}, false, "b"},
      {"early gaps lifted: rank 1 a small fall",
       {554, 440, 27235, 27066, 26966, 26876, 26830, 26798}, true, {}, false, "ac"},
      {"the host's own link: noise steps only",
       {27100, 27100, 27400, 27400, 27150, 27150, 27350, 27350}, true, {}, false, "ac"},
      {"a rise that falls back", {600, 620, 610, 27000, 27100, 26900, 650, 640, 630}, true, {}, false, "c"},
      {"a spike flattened before the bottleneck", {600, 610, 620, 25238, 630, 640, 27000, 26900, 26800}, true, {},
       false, "e"},
      {"two addresses at hop 02, no -o", {1189, 1169, 1150, 1129}, false, {2}, false, "d"},
      {"two addresses with -o", {646, 633, 651, 605, 27039, 26998, 26967}, true, {4, 5}, false, "d"},
      {"two addresses with -f", {646, 633, 651, 605, 27039, 26998, 26967}, true, {4}, true, ""},
      {"no -o: the detection's rules hold back", {1189, 1169, 1150, 1129, 1110, 1090}, false, {}, false, ""},
      {"cleaning failed (three hops)", {600, 27000, 26900}, true, {}, false, ""},
  };
  for (const Case& c : cases) {
    fresh();
    const kovrin::Run& run = path(c.gaps, c.online_detect, c.two_addresses, c.stable_flow);
    EXPECT_EQ(fired(judge_answer(run)), c.rules) << c.what;
  }
}

TEST_F(NotesTest, RulesNameTheirHops) {
  WeakAnswer w = judge_answer(path({600, 620, 610, 27000, 27100, 26900, 650, 640, 630}, true, {5, 6, 6}));
  EXPECT_EQ(w.rank1_hop, 3);
  EXPECT_EQ(w.fall_hop, 6);
  EXPECT_EQ(w.back, 650);
  EXPECT_EQ(w.two_address_hop, 5);
  EXPECT_EQ(w.two_address_more, 1);  // hop 06 twice counts once

  fresh();
  w = judge_answer(path({600, 610, 620, 25238, 630, 640, 27000, 26900, 26800}, true));
  EXPECT_EQ(w.lowered_hop, 3);
  EXPECT_EQ(w.lowered_from, 25238);
  EXPECT_LT(w.lowered_to, 25238 / 2);
  EXPECT_EQ(w.lowered_more, 0);
}

// The published threshold is the survey's default least median confidence.
TEST(WeakConfidence, IsTheSurveysDefault) { EXPECT_EQ(kWeakConfidence, SurveyPlan{}.min_conf); }

// At most two lines, all the rules in the first; nothing for a sound
// answer; none with --json, whose document holds the confidences.
TEST_F(NotesTest, TwoLinesOnStandardError) {
  kovrin::Run& run = path({554, 440, 27235, 27066, 26966, 26876, 26830, 26798}, true, {3});
  const std::string text = captured(write_run_notes, run);
  EXPECT_EQ(text,
            "kovrin: weak answer: rank 1 (hop 03) has confidence 0.006, below 0.1; "
            "the gap falls at rank 1 (hop 03, 27235 -> 27066 us); "
            "hop 03 answered from two addresses (load balancing)\n"
            "kovrin: one train is one sample: a survey (--trains 10) and its edge analysis give a verdict; "
            "-f keeps the whole train on one flow\n");
  run.plan.json_output = true;
  EXPECT_EQ(captured(write_run_notes, run), "");

  fresh();
  EXPECT_EQ(captured(write_run_notes, path({646, 633, 651, 605, 27039, 26998, 26967}, true)), "");
  EXPECT_EQ(run_status(the_run()), kExitOk);
}

// A router's unreachable answer is said on standard error; when no router
// answered the train, the run has no result.  One from the destination
// counts only then.
TEST_F(NotesTest, UnreachableNoteAndStatus) {
  kovrin::Run& run = the_run();
  run.plan.dst_ip = ip(192, 0, 2, 1);
  CaptureStore& c = run.capture;
  c.unreachable[c.unreachable_count++] = CapturedReply{3, ip(192, 0, 2, 1), 0.0, 10};
  EXPECT_EQ(captured(write_run_notes, run),
            "kovrin: destination unreachable: 192.0.2.1 answered \"host administratively prohibited\" "
            "(ICMP type 3 code 10) from TTL 1 on\n");
  EXPECT_EQ(run_status(run), kExitNoResult);
  c.unreachable[c.unreachable_count++] = CapturedReply{6, ip(10, 0, 0, 3), 0.0, 0};
  c.unreachable[c.unreachable_count++] = CapturedReply{128, ip(10, 0, 0, 4), 0.0, 77};
  EXPECT_EQ(captured(write_run_notes, run),
            "kovrin: destination unreachable: 192.0.2.1 answered \"host administratively prohibited\" "
            "(ICMP type 3 code 10) from TTL 1 on; 2 more unreachable answers\n");

  // With hops answered, the destination's own refusal is no router's, and
  // the report is a result.
  run.analysis.probe_hops[0].router = ip(10, 0, 0, 1);
  EXPECT_EQ(captured(write_run_notes, run),
            "kovrin: destination unreachable: 10.0.0.3 answered \"network unreachable\" "
            "(ICMP type 3 code 0) from TTL 3 on; 1 more unreachable answer\n");
  EXPECT_EQ(run_status(run), kExitOk);

  // An echo probe's index names no TTL.
  run.analysis.probe_hops[0].router = Address();
  c.unreachable[0].index = 125;
  EXPECT_EQ(captured(write_run_notes, run),
            "kovrin: destination unreachable: 192.0.2.1 answered \"host administratively prohibited\" "
            "(ICMP type 3 code 10) to the echo probes; 2 more unreachable answers\n");
}

TEST(UnreachableText, NamesByFamily) {
  EXPECT_STREQ(unreachable_text(AddressFamily::kIpv4, 0), "network unreachable");
  EXPECT_STREQ(unreachable_text(AddressFamily::kIpv4, 13), "communication administratively prohibited");
  EXPECT_STREQ(unreachable_text(AddressFamily::kIpv6, 0), "no route to destination");
  EXPECT_STREQ(unreachable_text(AddressFamily::kIpv6, 6), "reject route to destination");
  EXPECT_EQ(unreachable_text(AddressFamily::kIpv4, 16), nullptr);
  EXPECT_EQ(unreachable_text(AddressFamily::kIpv6, 7), nullptr);
}

}  // namespace
}  // namespace kovrin
