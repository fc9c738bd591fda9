/*
 * Checks link_networks' verdict over AS-number lists, and annotate_networks over a five-hop
 * summary whose bottleneck is moved case by case, with one table and one summary reused across the
 * cases.
 */
#include "prober/survey/hop_networks.h"

#include <gtest/gtest.h>

#include <string>

namespace kovrin {
namespace {

HopNetwork network(const char* text, std::vector<uint32_t> asns) { return HopNetwork{text, std::move(asns), false}; }

TEST(HopNetworks, TheLinkIsInsideBetweenOrUnknown) {
  struct Case {
    HopNetwork before, after;
    LinkNetworks want;
  };
  // The last two cases show that one shared AS number is enough, however many each side has.
  const Case cases[] = {
      {network("AS64500", {64500}), network("AS64500", {64500}), LinkNetworks::kInside},
      {network("AS64500", {64500}), network("AS64501", {64501}), LinkNetworks::kBetween},
      {network("private", {}), network("AS64501", {64501}), LinkNetworks::kUnknown},
      {network("AS64500", {64500}), network("unknown", {}), LinkNetworks::kUnknown},
      // One origin of a multi-origin prefix on the other side.
      {network("AS64500_64501", {64500, 64501}), network("AS64501", {64501}), LinkNetworks::kInside},
      {network("AS64500_64501", {64500, 64501}), network("AS64500_64501", {64500, 64501}), LinkNetworks::kInside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.text + " " + c.after.text);
    EXPECT_EQ(link_networks(c.before, c.after), c.want);
  }
}

// Routers 10.0.0.(k + 1) at hop k; the bottleneck's link read against the
// hop before it, or the host for hop 0.
TEST(HopNetworks, AnnotatesEveryHopAndTheBottlenecksLink) {
  std::string error;
  const std::optional<AsTable> table = AsTable::parse_text(
      "10.0.0.0\t24\t64500\n10.0.0.3/32 64501\n10.0.0.4/32 64501\n", nullptr, &error);
  ASSERT_TRUE(table) << error;
  SurveySummary s;
  for (int k = 0; k < 5; ++k) {
    SurveyHop h;
    h.hop = k;
    if (k != 4) h.routers.push_back(RouterCount{0x0100000A + (static_cast<uint32_t>(k) << 24), 3});
    s.hops.push_back(h);
  }
  struct Case {
    int bottleneck;
    bool within_noise;
    Address source;
    LinkNetworks want;
    const char* before;
  };
  // Bottleneck 2 compares hop 1 (AS64500) with hop 2 (AS64501): between; bottleneck 3 has AS64501
  // on both sides: inside.
  const Case cases[] = {
      {2, false, Address(), LinkNetworks::kBetween, "AS64500"},
      {3, false, Address(), LinkNetworks::kInside, "AS64501"},
      {4, false, Address(), LinkNetworks::kUnknown, "AS64501"},       // a silent hop
      {0, false, Address(), LinkNetworks::kUnknown, "unknown"},       // the host's source not known
      {0, false, Address(0x0500000A), LinkNetworks::kInside, "AS64500"},  // the host at 10.0.0.5
      {0, false, Address(0x0101A8C0), LinkNetworks::kUnknown, "private"},  // 192.168.1.1
      {2, true, Address(), LinkNetworks::kNotLooked, ""},
      {-1, false, Address(), LinkNetworks::kNotLooked, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bottleneck);
    s.bottleneck = c.bottleneck;
    s.noise.within_noise = c.within_noise;
    // The same summary is annotated again in each case, so the last two cases also show that an
    // earlier verdict and before side do not survive.
    annotate_networks(s, *table, c.source);
    EXPECT_EQ(s.link.verdict, c.want);
    EXPECT_EQ(s.link.before.text, c.before);
  }
  // Checked after all cases: hop networks are set whatever the bottleneck.
  EXPECT_EQ(s.hops[0].network.text, "AS64500");
  EXPECT_EQ(s.hops[2].network.asns, (std::vector<uint32_t>{64501}));
  EXPECT_EQ(s.hops[4].network.text, "unknown");
}

}  // namespace
}  // namespace kovrin
