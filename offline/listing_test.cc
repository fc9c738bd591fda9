/*
 * Tests load_hops, the listing reader, by feeding it a listing and checking both what lands in
 * raw_table and what it prints to standard error. Each test builds its input as a string, or as a
 * custom stream for the endless case. The two load overloads turn that input into a FILE and call
 * open_listing before load_hops, the same order main uses. hops copies the loaded entries into
 * comparable values. The cases cover field splitting, line endings, cut fields, the 50-line cap,
 * buffer refills and the per-line byte cap that stops reading.
 */
#include "offline/listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "detect/test_util.h"

namespace offline {
namespace {

// Reads `file` as a listing and closes it; returns the warnings printed and
// sets `*read_in_full` to what load_hops returned.
std::string load(FILE* file, detect::DetectionState& state,
                 bool* read_in_full = nullptr) {
  EXPECT_NE(file, nullptr);
  open_listing(file, "hops.txt");
  // The capture brackets only load_hops, so the returned text holds just its warnings; the file is
  // closed here, so callers must not reuse it.
  testing::internal::CaptureStderr();
  const bool full = load_hops(state);
  std::fclose(file);
  if (read_in_full != nullptr) *read_in_full = full;
  return testing::internal::GetCapturedStderr();
}

std::string load(const std::string& text, detect::DetectionState& state,
                 bool* read_in_full = nullptr) {
  // An empty string is opened as /dev/null rather than as a zero-length memory stream, so the
  // reader still gets a FILE that ends at once.
  FILE* file = text.empty() ? std::fopen("/dev/null", "r")
                            : fmemopen(const_cast<char*>(text.data()),
                                       text.size(), "r");
  return load(file, state, read_in_full);
}

struct Hop {
  double rtt;
  int gap;
  std::string addr, extra, key;
};

std::vector<Hop> hops(const detect::DetectionState& state) {
  std::vector<Hop> out;
  // Only the first raw_count entries are copied; entries past it are not part of the result.
  for (int i = 0; i < state.raw_count; ++i) {
    const detect::HopEntry& e = state.raw_table[i];
    out.push_back({e.rtt, e.gap, e.addr, e.extra, e.hop_key});
  }
  return out;
}

// The table shows how a line is split on single spaces. For example, "1  2 3 4 5" has an empty
// second field, so gap reads as 0 and every later field shifts left by one.
TEST(LoadHops, FieldsOfEachLine) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Hop> hops;
  } cases[] = {
      {"five fields", "12.5 340 r3 x 192.0.2.7\n",
       {{12.5, 340, "r3", "x", "192.0.2.7"}}},
      {"extra fields ignored", "1 2 a b c d e\n", {{1, 2, "a", "b", "c"}}},
      {"two spaces make an empty field", "1  2 3 4 5\n", {{1, 0, "2", "3", "4"}}},
      {"missing fields are empty, not carried over",
       "1 2 a b k1\n3 4 c\n", {{1, 2, "a", "b", "k1"}, {3, 4, "c", "", ""}}},
      {"last line without newline read in full", "1 2 a b k1\n3 4 c d k2",
       {{1, 2, "a", "b", "k1"}, {3, 4, "c", "d", "k2"}}},
      {"last line without any space", "1 2 a b k1\n7", {{1, 2, "a", "b", "k1"},
                                                        {7, 0, "", "", ""}}},
      {"CR LF ends a line", "1 2 a b k1\r\n3 4 c d k2\r",
       {{1, 2, "a", "b", "k1"}, {3, 4, "c", "d", "k2"}}},
      {"a CR elsewhere stays in its field", "1 2 a\rb c k\r1\n",
       {{1, 2, "a\rb", "c", "k\r1"}}},
      {"an empty line is a hop without a gap", "\n1 2 a b k\n",
       {{0, 0, "", "", ""}, {1, 2, "a", "b", "k"}}},
      {"empty file", "", {}},
      {"tabs are part of fields", "\t5 \t6 a b c\n", {{5, 6, "a", "b", "c"}}},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so hops left over from an earlier case cannot be counted again.
    auto state = detect::empty_state();
    load(c.text, *state);
    const std::vector<Hop> got = hops(*state);
    ASSERT_EQ(got.size(), c.hops.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rtt, c.hops[i].rtt) << c.what;
      EXPECT_EQ(got[i].gap, c.hops[i].gap) << c.what;
      EXPECT_EQ(got[i].addr, c.hops[i].addr) << c.what;
      EXPECT_EQ(got[i].extra, c.hops[i].extra) << c.what;
      EXPECT_EQ(got[i].key, c.hops[i].key) << c.what;
    }
  }
}

// A warning names the line and says what was read instead. A gap of '12ms' keeps its leading
// digits, 12. A gap too big for an int is read as INT32_MAX.
TEST(LoadHops, WarnsAboutWhatItBends) {
  struct Case {
    std::string text;
    std::string warnings;
  } cases[] = {
      {"1 2 a b k\n", ""},
      {"1 2 a\n",
       "kovrin-detect: hops.txt:1: 3 fields, expected 5; the missing ones are "
       "empty\n"},
      {"x 2 a b k\n",
       "kovrin-detect: hops.txt:1: rtt 'x' is not a number; read as 0\n"},
      {"1 12ms a b k\n",
       "kovrin-detect: hops.txt:1: gap '12ms' is not a number; read as 12\n"},
      {"1 99999999999 a b k\n",
       "kovrin-detect: hops.txt:1: gap '99999999999' is out of range; read as "
       "2147483647\n"},
      {"1 2 a b k\n\n",
       "kovrin-detect: hops.txt:2: empty line; read as a hop without a gap\n"},
      // Room for the longest IPv6 address (45 characters), no more.
      {"1 2 " + std::string(45, 'a') + " b k\n", ""},
      {"1 2 " + std::string(46, 'a') + " b k\n",
       "kovrin-detect: hops.txt:1: addr cut to 45 characters\n"},
  };
  for (const Case& c : cases) {
    auto state = detect::empty_state();
    EXPECT_EQ(load(c.text, *state), c.warnings) << c.text;
  }
}

// Three fields are cut in one line: a 50-byte addr to 45, a 200-byte extra to 127 and a 3000-byte
// key to 255. That gives three warnings, and the next line still loads with key "d".
TEST(LoadHops, LongLinesAreCutAndReadingGoesOn) {
  const std::string key(3000, 'k');
  const std::string text = "1 2 " + std::string(50, 'a') + " " +
                           std::string(200, 'e') + " " + key + "\n3 4 b c d\n";
  auto state = detect::empty_state();
  const std::string warnings = load(text, *state);
  ASSERT_EQ(state->raw_count, 2);
  EXPECT_EQ(std::string(state->raw_table[0].addr), std::string(45, 'a'));
  EXPECT_EQ(std::string(state->raw_table[0].extra), std::string(127, 'e'));
  EXPECT_EQ(std::string(state->raw_table[0].hop_key), std::string(255, 'k'));
  EXPECT_EQ(std::string(state->raw_table[1].hop_key), "d");
  EXPECT_EQ(warnings,
            "kovrin-detect: hops.txt:1: addr cut to 45 characters\n"
            "kovrin-detect: hops.txt:1: extra cut to 127 characters\n"
            "kovrin-detect: hops.txt:1: hop key cut to 255 characters\n");
}

TEST(LoadHops, StopsAfterFiftyLines) {
  std::string text;
  for (int i = 0; i < 53; ++i) text += "1 100 a b k" + std::to_string(i) + "\n";
  auto state = detect::empty_state();
  EXPECT_EQ(load(text, *state),
            "kovrin-detect: hops.txt:51: lines after the 50th are ignored\n");
  EXPECT_EQ(state->raw_count, 50);
  EXPECT_STREQ(state->raw_table[49].hop_key, "k49");

  // Each of the last three lines ("k50" to "k52") is 14 bytes, so removing 42 bytes leaves exactly
  // 50 lines. The cap warns only when a 51st line exists.
  text.resize(text.size() - 3 * std::string("1 100 a b k50\n").size());
  auto exact = detect::empty_state();
  EXPECT_EQ(load(text, *exact), "");
  EXPECT_EQ(exact->raw_count, 50);
}

TEST(LoadHops, ReadsAcrossBufferRefills) {
  // More than one buffer's worth of bytes in long lines below the cap, so
  // that some line straddles a refill.
  std::string text;
  const int lines = 20;
  // Each line is about 60012 bytes: below the line cap, but 20 of them exceed kBufferSize, so some
  // line must straddle a refill.
  for (int i = 0; i < lines; ++i)
    text += "1 " + std::to_string(100 + i) + " a b " + std::to_string(i) + " " +
            std::string(60000, 'x') + "\n";
  ASSERT_GT(text.size(), kBufferSize);
  auto state = detect::empty_state();
  bool full = false;
  EXPECT_EQ(load(text, *state, &full), "");
  EXPECT_TRUE(full);
  ASSERT_EQ(state->raw_count, lines);
  EXPECT_EQ(state->raw_table[lines - 1].gap, 100 + lines - 1);
  EXPECT_STREQ(state->raw_table[lines - 1].hop_key, "19");
}

// A line of `bytes` bytes before its ending: a good hop line whose tail,
// past the fifth field, is ignored.
std::string line_of(size_t bytes) {
  // The prefix "1 900 a b k " is 12 bytes, so the result is exactly `bytes` long; for example,
  // line_of(20) is the prefix plus 8 x's.
  return "1 900 a b k " + std::string(bytes - 12, 'x');
}

// A line of exactly kMaxLineBytes loads, whatever its ending. One byte more stops the reading and
// returns false. A CR that is not directly before the LF counts as that extra byte.
TEST(LoadHops, StopsAtALineLongerThanTheCap) {
  const std::string good = "1 100 a b k1\n2 200 a b k2\n";
  const std::string stop =
      "kovrin-detect: hops.txt:3: line is longer than 65536 bytes; reading "
      "stops here\n";
  struct Case {
    const char* what;
    std::string text;
    int loaded;
    bool full;
    std::string warnings;
  } cases[] = {
      {"a line of the cap's length, LF", good + line_of(kMaxLineBytes) + "\n",
       3, true, ""},
      {"a line of the cap's length, CR LF",
       good + line_of(kMaxLineBytes) + "\r\n", 3, true, ""},
      {"a last line of the cap's length without newline",
       good + line_of(kMaxLineBytes), 3, true, ""},
      {"one byte over: neither it nor later lines are loaded",
       good + line_of(kMaxLineBytes + 1) + "\n3 300 a b k3\n", 2, false, stop},
      {"one byte over, a CR as the extra byte",
       good + line_of(kMaxLineBytes) + "\r\r\n", 2, false, stop},
      {"the first line over-long", line_of(kMaxLineBytes + 1) + "\n", 0, false,
       "kovrin-detect: hops.txt:1: line is longer than 65536 bytes; reading "
       "stops here\n"},
  };
  for (const Case& c : cases) {
    auto state = detect::empty_state();
    // Starting from the opposite of the expected value means the check passes only if load_hops
    // really returned it.
    bool full = !c.full;
    EXPECT_EQ(load(c.text, *state, &full), c.warnings) << c.what;
    EXPECT_EQ(full, c.full) << c.what;
    ASSERT_EQ(state->raw_count, c.loaded) << c.what;
    // Only cases that load the third line check its gap, the 900 that line_of writes.
    if (c.loaded == 3) {
      EXPECT_EQ(state->raw_table[2].gap, 900) << c.what;
    }
  }
}

// An input that sends bytes for ever and never a newline, like a pipe from
// a runaway writer; it gives up after `limit` bytes so that a reader that
// looks for the newline fails the test instead of hanging it.
struct EndlessLine {
  std::string head;  // sent first
  size_t served = 0;
  size_t limit = 0;
};

// Serves the head, then 'x' bytes, until `limit` bytes in total. After that it returns 0, which
// the stream reads as end of file.
ssize_t endless_read(void* cookie, char* buf, size_t size) {
  auto* in = static_cast<EndlessLine*>(cookie);
  size_t n = 0;
  for (; n < size && in->served < in->limit; ++n, ++in->served)
    buf[n] = in->served < in->head.size() ? in->head[in->served] : 'x';
  return static_cast<ssize_t>(n);
}

TEST(LoadHops, AnEndlessLineEndsTheReading) {
  EndlessLine in;
  in.head = "1 100 a b k1\n2 200 a b k2\n3 ";
  // The limit is 64 buffers, so a reader that kept hunting for the newline would take far more
  // than the two buffers allowed below.
  in.limit = 64 * kBufferSize;
  // Only a read function is given; the stream is opened for reading and never written, seeked or
  // closed through the cookie.
  FILE* file = fopencookie(&in, "r", {endless_read, nullptr, nullptr, nullptr});
  auto state = detect::empty_state();
  bool full = true;
  EXPECT_EQ(load(file, *state, &full),
            "kovrin-detect: hops.txt:3: line is longer than 65536 bytes; "
            "reading stops here\n");
  EXPECT_FALSE(full);
  // The first two lines load before the third line hits the cap.
  EXPECT_EQ(state->raw_count, 2);
  // The reader takes one buffer at a time; it must not go on to the next.
  EXPECT_LE(in.served, 2 * kBufferSize);
}

}  // namespace
}  // namespace offline
