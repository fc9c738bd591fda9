/*
 * Exercises the campaign's file readers on in-memory files: read_targets for trimming, comments,
 * line numbers and its bounds, is_destination_text on names and addresses of both families, and
 * read_earlier_output on an eleven-line output that mixes counted lines with each kind passed
 * over. A directory opened as a file drives the failed-read path of both readers.
 */
#include "prober/survey/campaign_resume.h"
#include "prober/survey/campaign_targets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/json_read.h"
#include "prober/run/destination.h"

namespace kovrin {
namespace {

// fmemopen reads text's bytes in place with an explicit size, so embedded zero bytes are read too,
// and text must outlive the returned FILE.
FILE* memory_file(const std::string& text) {
  return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

// The targets read so far are returned even when read_targets fails; read, when given, receives
// its result.
std::vector<Target> targets_of(const std::string& text, std::string* error, bool* read = nullptr) {
  FILE* f = memory_file(text);
  std::vector<Target> targets;
  const bool ok = read_targets(f, &targets, error);
  if (read != nullptr) *read = ok;
  std::fclose(f);
  return targets;
}

TEST(Campaign, TargetsFileTakesOneDestinationALine) {
  std::string error;
  const std::vector<Target> t =
      targets_of("# lab\n10.0.2.1\n\n  dest.example  # by name\r\n#\n10.2\n10.0.2.1 oops\nlast.example", &error);
  ASSERT_EQ(t.size(), 5u) << error;
  const std::vector<std::string> texts = {"10.0.2.1", "dest.example", "10.2", "10.0.2.1 oops", "last.example"};
  const std::vector<uint64_t> lines = {2, 4, 6, 7, 8};
  const std::vector<bool> whole = {true, true, false, false, true};
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].text, texts[i]);
    EXPECT_EQ(t[i].line, lines[i]) << texts[i];
    EXPECT_EQ(t[i].whole, whole[i]) << texts[i];
  }
}

TEST(Campaign, TargetsFileBoundsAndFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a\n" + std::string(kMaxTargetLength + 1, 'x') + "\n", "2: a destination of more than 255 characters"},
      // An endless line (a device of zeros) is refused at the bound, not read to its end.
      {std::string(1 << 20, '\0'), "1: a destination of more than 255 characters"},
  };
  for (const Case& c : cases) {
    std::string error;
    bool read = true;
    targets_of(c.text, &error, &read);
    EXPECT_FALSE(read);
    EXPECT_EQ(error, c.error);
  }
  // A directory is no targets file, nor an earlier output.
  FILE* f = std::fopen("/", "r");
  ASSERT_NE(f, nullptr);
  std::vector<Target> targets;
  std::string error;
  EXPECT_FALSE(read_targets(f, &targets, &error));
  EXPECT_EQ(error, " Is a directory");
  // rewind also clears the stream's error indicator, so the second reader meets the same failing
  // read.
  std::rewind(f);
  EarlierOutput earlier;
  EXPECT_FALSE(read_earlier_output(f, common::JsonValue{}, &earlier, &error));
  EXPECT_EQ(error, " Is a directory");
  std::fclose(f);
}

TEST(Campaign, DestinationTextIsOneAddressOrName) {
  const struct {
    std::string text;
    bool whole;
  } cases[] = {
      {"10.0.2.1", true},         {"dest.example", true},   {"dest.example.", true},
      {"host_1-a.example", true}, {"localhost", true},      {"10.2", false},
      {"10.0.2.1 oops", false},   {"10.0.2.300", false},    {"0x0a.0.0.1", false},
      {"a..b", false},            {std::string("10.0.2.1\0x", 10), false},
      {".", false},               {std::string(64, 'a') + ".example", false},
      {"", false},                {"bad/name", false},
      // IPv6 addresses, whole; a campaign may mix the families.
      {"2001:db8::1", true},      {"::1", true},            {"::ffff:10.0.2.1", true},
      {"2001:DB8:0:0:0:0:0:1", true}, {"2001:db8:::1", false}, {"[2001:db8::1]", false},
      {"fe80::1%eth0", false},    {"2001:db8::1 x", false}, {"2001:db8::g", false},
  };
  // The case with an embedded zero byte is built with its length, 10, so the byte after the zero
  // reaches is_destination_text.
  for (const auto& c : cases) EXPECT_EQ(is_destination_text(c.text), c.whole) << c.text;
}

// The settings this campaign asks for, as the resume compares them.
common::JsonValue settings_value(const std::string& text) {
  common::JsonValue v;
  std::string error;
  // A bad settings text fails the test here but still returns the default value.
  EXPECT_TRUE(common::json_parse(text, v, error)) << error;
  return v;
}

TEST(Campaign, ResumeCountsOnlyWholeCompleteLinesWithTheSameSettings) {
  const std::string settings = "{\"trains\":2,\"udp_pkt_num\":60,\"protocol\":\"udp\"}";
  const std::string head =
      "{\"schema\":\"kovrin-campaign\",\"schema_version\":1,\"program_version\":\"0.9 (\\\"x\\\")\",\"target\":";
  const auto line = [&](const std::string& target, const std::string& rest) {
    return head + "\"" + target + "\",\"settings\":" + settings + rest + "\n";
  };
  const std::string done = line("done.example", ",\"survey\":{\"trains\":[[[1]]]},\"complete\":true}");
  std::string holed = line("holed.example", ",\"survey\":{\"x\":\"" + std::string(4096, 'y') + "\"},\"complete\":true}");
  holed.replace(300, 2048, std::string(2048, '\0'));  // a hole of 2 KiB reads as zeros
  const std::string joined = line("joined.example", ",\"survey\":null,\"complete\":true}");
  const std::string text =
      done +                                                                            // 1 counted
      line("again.example", ",\"survey\":null,\"complete\":false}") +                  // 2 not complete
      line("q\\\"uote\\u00e9", ",\"complete\":true}") +                                // 3 counted
      "{\"schema\":\"kovrin-survey\",\"target\":\"other.example\",\"complete\":true}\n" +  // 4
      "garbage\n\n" +                                                                   // 5, 6
      holed +                                                                           // 7
      joined.substr(0, 90) + joined +                                                   // 8: half a line joined to another
      head + "\"old.example\",\"survey\":null,\"complete\":true}\n" +                  // 9 no settings
      head + "\"other.example\",\"settings\":{\"trains\":2,\"udp_pkt_num\":30,\"protocol\":\"udp\"}," +
      "\"complete\":true}\n" +                                                          // 10 other settings
      line("crashed.example", ",\"complete\":true}").substr(0, 120);                   // 11 cut short
  FILE* f = memory_file(text);
  EarlierOutput earlier;
  std::string error;
  ASSERT_TRUE(read_earlier_output(f, settings_value(settings), &earlier, &error)) << error;
  std::fclose(f);
  EXPECT_EQ(earlier.complete, (std::set<std::string>{"done.example", "q\"uote\xc3\xa9"}));
  EXPECT_TRUE(earlier.cut);
  std::string notes;
  for (const std::string& n : earlier.notes) notes += n + "\n";
  for (const char* expected : {"4: not a kovrin campaign line", "5: not a whole JSON line", "7: not a whole JSON line",
                               "8: not a whole JSON line", "9: old.example: its settings are not recorded",
                               "10: other.example: surveyed with other settings (udp_pkt_num 30, not 60)",
                               "11: cut short"}) {
    EXPECT_NE(notes.find(expected), std::string::npos) << expected << " in\n" << notes;
  }
  EXPECT_EQ(earlier.notes.size(), 7u) << notes;
}

}  // namespace
}  // namespace kovrin
