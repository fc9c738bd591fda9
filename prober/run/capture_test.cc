#include "prober/run/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "prober/survey/scheduler.h"
#include "prober/test_util.h"

namespace kovrin {
namespace {

using testing_util::the_run;

using testing_util::Bytes;
using testing_util::echo_reply;
using testing_util::ip;
using testing_util::time_exceeded;

const uint32_t kDst = ip(192, 0, 2, 1);
const uint32_t kRouter = ip(198, 51, 100, 7);

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes with_type(Bytes b, uint8_t type) {
  b[20] = type;
  return b;
}

// The probes of a default UDP run to kDst: identification base 0x1200, 30
// measurement packets each way, and one send time in the log.
const double kSent[] = {1000000000.25};
RunProbes udp_run(bool icmp = false) {
  return RunProbes{kDst, icmp, false, 0x1200, 30, kSent, 1};
}

Bytes te(int index, bool icmp = false, int header_len = 20) {
  return time_exceeded(kRouter, kDst, seq_base + index, icmp, header_len, 0x1200);
}

// Byte `at` of the quoted header (0 = its first byte) set to value.
Bytes quoting(Bytes b, size_t at, uint8_t value) {
  b.at(20 + 8 + at) = value;
  return b;
}

struct KindCase {
  const char* what;
  Bytes datagram;
  ReplyKind kind;
  bool icmp = false;  // the run probes with ICMP
};

template <size_t N>
void expect_kinds(const KindCase (&cases)[N]) {
  for (const KindCase& c : cases) {
    EXPECT_EQ(classify_reply(c.datagram.data(), static_cast<int>(c.datagram.size()),
                             udp_run(c.icmp)),
              c.kind)
        << c.what;
  }
}

TEST(ClassifyReply, Table) {
  Bytes bad_ihl = te(2);
  bad_ihl[0] = 0x44;
  const int64_t sent_usec = 1000000000250000;
  const KindCase cases[] = {
      {"time exceeded for a head packet", te(2), ReplyKind::kTimeExceeded},
      {"time exceeded for the deepest tail packet", te(61), ReplyKind::kTimeExceeded},
      {"time exceeded, ICMP probe", te(7, true), ReplyKind::kTimeExceeded, true},
      {"time exceeded, another destination",
       time_exceeded(kRouter, ip(192, 0, 2, 2), seq_base + 2, false, 20, 0x1200), ReplyKind::kDrop},
      {"time exceeded, IP options", te(2, false, 32), ReplyKind::kTimeExceeded},
      {"time exceeded, options, quoted ports cut", cut(te(2, false, 32), 32 + 8 + 23),
       ReplyKind::kDrop},
      {"time exceeded up to the quoted port", cut(te(2), 48 + 4), ReplyKind::kTimeExceeded},
      {"time exceeded, quoted port cut", cut(te(2), 48 + 3), ReplyKind::kDrop},
      {"ICMP probe up to the quoted sequence number", cut(te(2, true), 56),
       ReplyKind::kTimeExceeded, true},
      {"ICMP probe, quoted sequence number cut", cut(te(2, true), 55), ReplyKind::kDrop, true},
      {"echo reply with marker and our send time", echo_reply(kDst, seq_base + 123, true, sent_usec),
       ReplyKind::kEchoReply},
      {"echo reply without marker", echo_reply(kDst, seq_base + 123, false, sent_usec),
       ReplyKind::kDrop},
      {"echo reply, send time not ours", echo_reply(kDst, seq_base + 123, true, sent_usec + 1),
       ReplyKind::kDrop},
      {"echo reply, another identifier",
       [&] {
         Bytes b = echo_reply(kDst, seq_base + 123, true, sent_usec);
         b[24] = 0x12;
         return b;
       }(),
       ReplyKind::kDrop},
      {"echo reply, send time cut", cut(echo_reply(kDst, seq_base + 123, true, sent_usec), 51),
       ReplyKind::kDrop},
      {"destination unreachable", with_type(te(2), 3), ReplyKind::kUnreachable},
      {"echo request", with_type(echo_reply(kDst, seq_base, true, sent_usec), 8), ReplyKind::kDrop},
      {"IP header only", cut(te(2), 20), ReplyKind::kDrop},
      {"shorter than an IP header", cut(te(2), 19), ReplyKind::kDrop},
      {"header length below 20", bad_ihl, ReplyKind::kDrop},
      {"empty", Bytes{}, ReplyKind::kDrop},
  };
  expect_kinds(cases);
}

// Replies that look like ours at first sight but do not answer a
// measurement packet of this run: another run's, forged ones, answers to the
// load packets and to the run's own echo probes.
TEST(ClassifyReply, ForeignAndForgedRepliesAreRefused) {
  Bytes other_id = te(4);
  other_id[20 + 8 + 4] ^= 1;  // another run's base, or a rewriting middlebox
  const KindCase cases[] = {
      {"identification of another run", other_id, ReplyKind::kForeignId},
      {"identification in network byte order",
       quoting(quoting(te(4), 4, 0x12), 5, 0x04), ReplyKind::kForeignId},
      {"another source port", quoting(te(4), 21, 0x00), ReplyKind::kDrop},
      {"quoted protocol ICMP in UDP mode (an echo probe of the run)", quoting(te(4), 9, 1),
       ReplyKind::kDrop},
      {"quoted protocol UDP in ICMP mode", quoting(te(4, true), 9, 17), ReplyKind::kDrop, true},
      {"ICMP probe with another identifier", quoting(te(4, true), 25, 0x00), ReplyKind::kDrop,
       true},
      {"ICMP probe quoted as an echo reply", quoting(te(4, true), 20, 0), ReplyKind::kDrop, true},
      {"quoted header with options", quoting(te(4), 0, 0x46), ReplyKind::kDrop},
      {"quoted IPv6 version", quoting(te(4), 0, 0x65), ReplyKind::kDrop},
      {"load packet (index 0)", te(0), ReplyKind::kDrop},
      {"index 1", te(1), ReplyKind::kDrop},
      {"beyond the deepest tail packet", te(62), ReplyKind::kDrop},
      {"echo probe of the run (index 123)", te(123), ReplyKind::kDrop},
      {"port below seq_base", time_exceeded(kRouter, kDst, seq_base - 2, false, 20, 0x1200),
       ReplyKind::kDrop},
  };
  expect_kinds(cases);
}

Bytes unreachable(uint32_t from, int index, uint8_t code, bool icmp = false, int id_base = 0x1200) {
  Bytes b = time_exceeded(from, kDst, seq_base + index, icmp, 20, id_base);
  b[20] = 3;
  b[21] = code;
  return b;
}

// A destination-unreachable message is kept, with its code, when it quotes
// one of the run's measurement packets as a time-exceeded message must;
// the parser does not judge who sent it (the capture does).
TEST(ClassifyReply, UnreachableQuotingOurProbes) {
  struct Case {
    const char* what;
    Bytes datagram;
    bool icmp;
    ReplyKind kind;
    int32_t index;
    uint8_t code;
  };
  const Case cases[] = {
      {"network unreachable for a head packet", unreachable(kRouter, 2, 0), false, ReplyKind::kUnreachable, 2, 0},
      {"admin prohibited, ICMP probe", unreachable(kRouter, 7, 13, true), true, ReplyKind::kUnreachable, 7, 13},
      {"the destination's port unreachable", unreachable(kDst, 61, 3), false, ReplyKind::kUnreachable, 61, 3},
      {"another run's identification", unreachable(kRouter, 4, 0, false, 0x3400), false, ReplyKind::kDrop, 0, 0},
      {"another destination", quoting(unreachable(kRouter, 4, 0), 19, 0x77), false, ReplyKind::kDrop, 0, 0},
      {"a load packet", unreachable(kRouter, 0, 0), false, ReplyKind::kDrop, 0, 0},
      {"an echo probe of a UDP run", unreachable(kRouter, 123, 0, true), false, ReplyKind::kUnreachable, 123, 0},
      {"an ICMP header in a UDP probe's place", quoting(unreachable(kRouter, 4, 0), 9, 1), false, ReplyKind::kDrop,
       0, 0},
      {"an echo probe, another identification", unreachable(kRouter, 123, 0, true, 0x3400), false,
       ReplyKind::kDrop, 0, 0},
      {"quoted port cut", cut(unreachable(kRouter, 2, 0), 48 + 3), false, ReplyKind::kDrop, 0, 0},
  };
  for (const Case& c : cases) {
    CapturedReply reply;
    EXPECT_EQ(parse_reply(c.datagram.data(), static_cast<int>(c.datagram.size()), udp_run(c.icmp), &reply), c.kind)
        << c.what;
    if (c.kind != ReplyKind::kUnreachable) continue;
    EXPECT_EQ(reply.index, c.index) << c.what;
    EXPECT_EQ(reply.code, c.code) << c.what;
  }
}

// The platform puts its own identification in place of 0, so the probe
// whose identification wraps to 0 cannot be checked by it.
TEST(ClassifyReply, IdentificationZeroIsTheKernels) {
  RunProbes run = udp_run();
  run.ip_id_base = 0xFFFE;  // index 2 is sent with identification 0
  Bytes b = time_exceeded(kRouter, kDst, seq_base + 2, false, 20, 0x1234);
  EXPECT_EQ(classify_reply(b.data(), static_cast<int>(b.size()), run), ReplyKind::kTimeExceeded);
  b = time_exceeded(kRouter, kDst, seq_base + 3, false, 20, 0x1234);
  EXPECT_EQ(classify_reply(b.data(), static_cast<int>(b.size()), run), ReplyKind::kForeignId);
}

// The flow-stable mode: every probe quotes seq_base, and the quoted
// identification alone names the probe, counted from ip_id_base modulo
// 65536 (the base 0xFFF0 wraps at index 16).
TEST(ClassifyReply, StableFlowMatchesByIdentification) {
  const auto stable = [](int index, bool icmp = false) {
    return time_exceeded(kRouter, kDst, seq_base, icmp, 20, (0xFFF0 + index) & 0xFFFF);
  };
  struct Case {
    const char* what;
    Bytes datagram;
    bool icmp;
    ReplyKind kind;
    uint32_t index;
  };
  const Case cases[] = {
      {"head of hop 0", stable(2), false, ReplyKind::kTimeExceeded, 2},
      {"last index before the wrap", stable(15), false, ReplyKind::kTimeExceeded, 15},
      {"identification 0x0000 (index 16)", stable(16), false, ReplyKind::kTimeExceeded, 16},
      {"deepest tail, past the wrap", stable(61), false, ReplyKind::kTimeExceeded, 61},
      {"ICMP probe past the wrap", stable(40, true), true, ReplyKind::kTimeExceeded, 40},
      {"load packet", stable(0), false, ReplyKind::kDrop, 0},
      {"an earlier train's head (1126 before)", stable(4 - kProbeIndexCount), false,
       ReplyKind::kForeignId, 0x10000 + 4 - kProbeIndexCount},
      {"beyond the deepest tail", stable(62), false, ReplyKind::kForeignId, 62},
      {"another flow (the default mode's port of index 4)",
       time_exceeded(kRouter, kDst, seq_base + 4, false, 20, 0xFFF0), false, ReplyKind::kDrop,
       kNoProbeIndex},
  };
  for (const Case& c : cases) {
    RunProbes run = udp_run(c.icmp);
    run.stable_flow = true;
    run.ip_id_base = 0xFFF0;
    EXPECT_EQ(classify_reply(c.datagram.data(), static_cast<int>(c.datagram.size()), run), c.kind)
        << c.what;
    EXPECT_EQ(quoted_probe_index(c.datagram.data() + 28, run), c.index) << c.what;
  }
}

class CaptureTest : public testing_util::ProberTest {
 protected:
  void prepare() override {
    settings.dst_ip = kDst;
    // One probe sent, at time 0: the send time that echo_reply returns by
    // default.
    the_run().sent.send_log_count = 1;
  }
  void arrive(const Bytes& b, double arrival = 0.0, int64_t ready_usec = 0) {
    fake::fake_net.incoming.push_back({b, ready_usec, arrival});
  }
  // The capture with the settings as they stand.
  // wait 0: one poll, as between load packets; 1: the wait after a train.
  void capture(int32_t wait) {
    the_run().plan = run_plan(settings);
    if (wait == 0) {
      the_run().capture.accepted = 0;
      Flight flight;
      flight.runs[flight.count++] = &the_run();
      capture_flight(testing_util::the_prober(), flight, 0.0);
    } else {
      begin_wait(the_run());
      await_train(testing_util::the_prober(), the_run());
    }
  }
};

TEST_F(CaptureTest, StoresOursDropsTheRest) {
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, false));
  arrive(time_exceeded(kRouter, ip(192, 0, 2, 99), seq_base + 3, false));
  arrive(echo_reply(kDst, seq_base + 1));
  arrive(echo_reply(kDst, seq_base + 2, false));
  arrive(time_exceeded(kRouter, kDst, seq_base + 3, false), 1234.5);
  capture(0);
  const CaptureStore& c = the_run().capture;
  EXPECT_TRUE(fake::fake_net.incoming.empty());
  ASSERT_EQ(c.rec_i, 2);
  EXPECT_EQ(c.time_exceeded[0].index, 2);
  EXPECT_EQ(c.time_exceeded[0].source, kRouter);
  EXPECT_EQ(c.time_exceeded[1].index, 3);
  // The kernel's arrival time when there is one, else the clock at receipt.
  EXPECT_GT(c.time_exceeded[0].arrival, 1000000000.0);
  EXPECT_DOUBLE_EQ(c.time_exceeded[1].arrival, 1234.5);
  ASSERT_EQ(c.echo_count, 1);
  EXPECT_EQ(c.echo[0].index, 1);
  EXPECT_EQ(c.echo[0].source, kDst);
}

// The capture keeps one unreachable answer per router and code, with the
// lowest probe index that drew it, and never port unreachable (the answer
// of the destination, from whichever address); time-exceeded and echo replies are taken as ever, and the
// unreachable answers neither count towards the poll's bound nor hold the
// waiting poll open.
TEST_F(CaptureTest, KeepsUnreachableAnswersApart) {
  settings.end_pkt_num = 2;
  const uint32_t other = ip(198, 51, 100, 9);
  arrive(unreachable(kRouter, 5, 0, false, -1));
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, false));
  arrive(unreachable(kRouter, 3, 0, false, -1));   // same router and code, a lower index
  arrive(unreachable(kDst, 4, 3, false, -1));      // the destination's usual answer to UDP
  arrive(unreachable(other, 6, 3, false, -1));     // the same from another of its addresses
  arrive(unreachable(kDst, 4, 13, false, -1));     // the destination refusing
  arrive(unreachable(other, 4, 1, false, -1));
  arrive(echo_reply(kDst, seq_base + 1));
  for (int k = 0; k < 3; ++k) arrive(time_exceeded(kRouter, kDst, seq_base + 3 + k, false));
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, false));  // past the bound of 4
  capture(1);
  const CaptureStore& c = the_run().capture;
  EXPECT_EQ(c.rec_i, 4);
  EXPECT_EQ(fake::fake_net.incoming.size(), 1u);
  EXPECT_EQ(c.echo_count, 1);
  ASSERT_EQ(c.unreachable_count, 3);
  EXPECT_EQ(c.unreachable[0].source, kRouter);
  EXPECT_EQ(c.unreachable[0].index, 3);
  EXPECT_EQ(c.unreachable[0].code, 0);
  EXPECT_EQ(c.unreachable[1].source, kDst);
  EXPECT_EQ(c.unreachable[1].code, 13);
  EXPECT_EQ(c.unreachable[2].source, other);

  // A stream of distinct unreachable answers fills the store and no more,
  // and the waiting poll ends by its quiet time all the same.
  the_run().capture = CaptureStore{};
  fake::fake_net.incoming.clear();
  for (int k = 0; k < kUnreachableSlots + 4; ++k) arrive(unreachable(ip(10, 9, 9, k), 2, 0, false, -1));
  capture(1);
  EXPECT_EQ(the_run().capture.unreachable_count, kUnreachableSlots);
  EXPECT_EQ(the_run().capture.rec_i, 0);
}

TEST_F(CaptureTest, SixthEchoReplyIsDropped) {
  arrive(echo_reply(ip(10, 0, 0, 9), seq_base));  // a load packet's: takes no slot
  for (int k = 0; k < 6; ++k) arrive(echo_reply(ip(10, 0, 0, k), seq_base + 1 + k));
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, false));
  capture(0);
  EXPECT_EQ(the_run().capture.echo_count, 5);
  EXPECT_EQ(the_run().capture.echo[4].source, ip(10, 0, 0, 4));  // the fifth one
  EXPECT_EQ(the_run().capture.rec_i, 1);  // the poll went on after the sixth
}

TEST_F(CaptureTest, OverlongDatagramIsReadFromItsHeaders) {
  const Bytes te = time_exceeded(kRouter, kDst, seq_base + 2, false);
  Bytes big(900, 0x5A);
  std::memcpy(big.data(), te.data(), te.size());
  arrive(big);
  capture(0);
  ASSERT_EQ(the_run().capture.rec_i, 1);
  EXPECT_EQ(the_run().capture.time_exceeded[0].index, 2);
}

TEST_F(CaptureTest, StopsAfterTwiceEndPktsReplies) {
  settings.end_pkt_num = 2;
  for (int k = 0; k < 6; ++k) arrive(time_exceeded(kRouter, kDst, seq_base + 2 + k % 4, false));
  capture(0);
  EXPECT_EQ(the_run().capture.rec_i, 4);
  EXPECT_EQ(fake::fake_net.incoming.size(), 2u);
  // Each call counts its own replies.
  capture(0);
  EXPECT_EQ(the_run().capture.rec_i, 6);
}

TEST_F(CaptureTest, FullStore) {
  settings.debug_mode = 1;
  settings.end_pkt_num = 50;
  the_run().capture.rec_i = kTeSlots - 2;
  for (int k = 0; k < 3; ++k) arrive(time_exceeded(kRouter, kDst, seq_base + 2 + k, false));
  testing::internal::CaptureStdout();
  capture(1);
  // The 101st is reported; the call returns right after storing the 102nd,
  // without its debug line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rec_i = 101\n");
  EXPECT_EQ(the_run().capture.rec_i, kTeSlots);
  EXPECT_EQ(fake::fake_net.incoming.size(), 1u);
  // A reply that finds the store full is not stored, and the call returns.
  capture(1);
  EXPECT_EQ(the_run().capture.rec_i, kTeSlots);
  EXPECT_TRUE(fake::fake_net.incoming.empty());
  EXPECT_EQ(fake::count_trace("poll"), 0);
}

TEST_F(CaptureTest, NothingIsTakenWithoutMeasurementPackets) {
  settings.end_pkt_num = 0;
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, false));
  capture(1);
  EXPECT_EQ(the_run().capture.rec_i, 0);
  EXPECT_EQ(fake::fake_net.incoming.size(), 1u);
}

// The quiet timer restarts at a stored reply but not at a dropped datagram.
TEST_F(CaptureTest, QuietTimerMovesOnlyWithStoredReplies) {
  fake::fake_net.clock_step_usec = 250000;
  const int64_t start = fake::fake_net.clock_usec;
  const int64_t two_seconds = start + 2000000;
  struct Case {
    const char* what;
    Bytes datagram;
    int polls;
  };
  const Case cases[] = {
      {"nothing", Bytes{}, 13},
      {"another destination", time_exceeded(kRouter, ip(9, 9, 9, 9), seq_base + 2, false), 13},
      {"no marker", echo_reply(kDst, seq_base, false), 13},
      {"time exceeded", time_exceeded(kRouter, kDst, seq_base + 2, false), 20},
      {"echo reply", echo_reply(kDst, seq_base + 1), 20},
      {"echo reply to a load packet", echo_reply(kDst, seq_base), 13},
  };
  for (const Case& c : cases) {
    fresh();
    fake::fake_net.clock_usec = start;
    fake::fake_net.clock_step_usec = 250000;
    if (!c.datagram.empty()) arrive(c.datagram, 0.0, two_seconds);
    capture(1);
    EXPECT_EQ(fake::count_trace("poll"), c.polls) << c.what;
  }
}

// A routing loop makes every load packet expire too: their answers are read
// and passed over, so the measurement replies still find room.
TEST_F(CaptureTest, LoadPacketRepliesDoNotTakeTheStore) {
  settings.end_pkt_num = 30;
  for (int k = 0; k < 200; ++k) arrive(time_exceeded(kRouter, kDst, seq_base, false));
  for (int index = 2; index <= 61; ++index) {
    arrive(time_exceeded(kRouter, kDst, seq_base + index, false));
  }
  capture(1);
  EXPECT_EQ(the_run().capture.rec_i, 60);
  EXPECT_EQ(fake::fake_net.receives, 260);
}

// Over IPv6 the platform gives each datagram a header with the protocol
// of the socket it came from: with -p the receive socket is one of
// protocol 117, whose datagrams passed neither the ICMPv6 type filter nor
// the kernel's checksum test, and none is read as an ICMPv6 message, even
// one whose bytes are those of a time-exceeded message for this run.
TEST_F(CaptureTest, Ipv6ReadsOnlyTheIcmpv6SocketsDatagramsAsIcmpv6) {
  uint8_t dst[16] = {0xfd, 0, 0, 0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t router[16] = {0xfd, 0, 0, 0x73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (const bool planetlab_raw : {false, true}) {
    fresh();
    settings.dst_ip = Address::ipv6(dst);
    settings.planetlab_raw = planetlab_raw;
    init_sockets6(testing_util::the_prober(), planetlab_raw, true);
    start_run();
    send_probe(testing_util::the_prober(), the_run(), Protocol::kUdp, 4, 80, 2);
    const Bytes probe = fake::fake_net.sent.back().bytes;
    arrive(fake::icmp6_error(3, 0, router, probe.data(), 80));
    capture(0);
    EXPECT_TRUE(fake::fake_net.incoming.empty());
    EXPECT_EQ(the_run().capture.rec_i, planetlab_raw ? 0 : 1) << "-p " << planetlab_raw;
  }
}

// Replies that match a measurement packet in all but the identification are
// counted, for the line after the train.
TEST_F(CaptureTest, ForeignIdentificationsAreCounted) {
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, false, 20, 0x4321));
  arrive(time_exceeded(kRouter, kDst, seq_base + 3, false, 20, 0x4321));
  arrive(time_exceeded(kRouter, kDst, seq_base + 4, false));
  capture(0);
  EXPECT_EQ(the_run().capture.rec_i, 1);
  EXPECT_EQ(the_run().capture.foreign_id_count, 2);
}

// The quiet wait runs on the monotonic clock: a step of the wall clock
// neither stretches it nor cuts it short.
TEST_F(CaptureTest, WallClockStepsDoNotMoveTheQuietWait) {
  const int64_t hour = 3600LL * 1000000;
  struct Case {
    const char* what;
    int64_t step;      // of the wall clock, when an unrelated datagram arrives
    int64_t step_at;   // microseconds after the start of the wait
    int64_t reply_at;  // the one reply
  };
  const Case cases[] = {
      // A wall-clock wait would go on for the hour and 3 s.
      {"back an hour after the reply", -hour, 1500000, 1000000},
      // A wall-clock wait would end at once and lose the reply.
      {"forward an hour before the reply", hour, 500000, 2000000},
  };
  for (const Case& c : cases) {
    fresh();
    fake::fake_net.clock_step_usec = 250000;
    const int64_t start = fake::fake_net.clock_usec;
    Bytes unrelated = with_type(time_exceeded(kRouter, kDst, seq_base, false), 3);
    const Bytes reply = time_exceeded(kRouter, kDst, seq_base + 2, false);
    if (c.step_at < c.reply_at) {
      fake::fake_net.incoming.push_back({unrelated, start + c.step_at, 0.0, c.step});
      arrive(reply, 0.0, start + c.reply_at);
    } else {
      arrive(reply, 0.0, start + c.reply_at);
      fake::fake_net.incoming.push_back({unrelated, start + c.step_at, 0.0, c.step});
    }
    capture(1);
    EXPECT_EQ(the_run().capture.rec_i, 1) << c.what;
    // The wait ended about 3 s after the reply, by the monotonic clock.
    EXPECT_NEAR(fake::fake_net.clock_usec - start, c.reply_at + 3000000, 750000) << c.what;
  }
}

// --wait: the wait after the train ends as soon as the last reply that can
// come has come, else after its quiet time, never later than the plain
// wait.  A path of two routers and the destination at TTL 3, probed with
// -e 3: the head and tail packets of TTLs 1 and 2 draw time-exceeded
// replies, those of TTL 3 port unreachable; five echo probes in UDP mode.
// A hop whose head packet was answered waits for its tail as the plain
// wait would (its tail crosses the path's slowest link behind the load
// block): with auto, a tail that comes 2.5 s after the other replies is
// still taken, and one that never comes ends the wait after 3 quiet s.
TEST_F(CaptureTest, WaitEndsEarlyWhenAllIsAnswered) {
  enum Missing { kNone, kTail2, kHop2, kEcho, kDestination };
  struct Case {
    const char* what;
    const char* wait;         // --wait's value; nullptr: no --wait
    Missing missing;          // a reply that never comes
    int32_t earlier_hops;     // the deepest hop that answered in earlier trains
    double rtt;               // the round trip of the first reply, seconds
    double ends_after_last;   // seconds after the last reply
    double tail_late = 0.0;   // the tail of TTL 2 comes this much after the other replies
  };
  const Case cases[] = {
      {"all answered: at once", "auto", kNone, 0, 0.01, 0.0},
      {"a silent hop: the floor", "auto", kHop2, 0, 0.01, 0.5},
      {"a silent hop, long round trips: 4 x rtt", "auto", kHop2, 0, 0.2, 0.8},
      {"never beyond 3 s", "auto", kHop2, 0, 2.0, 3.0},
      {"a hop's tail never comes: the plain wait", "auto", kTail2, 0, 0.01, 3.0},
      {"a hop's tail 1.3 s late: taken, the wait ends with it", "auto", kNone, 0, 0.01, 0.0, 1.3},
      {"a hop's tail 2.5 s late: taken, the wait ends with it", "auto", kNone, 0, 0.01, 0.0, 2.5},
      {"echo replies missing: the quiet time", "auto", kEcho, 0, 0.01, 0.5},
      {"destination silent, nothing known: the quiet time", "auto", kDestination, 0, 0.01, 0.5},
      {"destination silent, earlier trains reached hop 2", "auto", kDestination, 2, 0.01, 0.0},
      {"--wait 1.5, all answered", "1.5", kNone, 0, 0.01, 0.0},
      {"--wait 1.5, a silent hop", "1.5", kHop2, 0, 0.01, 1.5},
      {"--wait 1.5, a hop's tail never comes: its own quiet time", "1.5", kTail2, 0, 0.01, 1.5},
      {"without --wait, all answered: 3 s", nullptr, kNone, 0, 0.01, 3.0},
  };
  for (const Case& c : cases) {
    fresh();
    settings.end_pkt_num = 3;
    const char* argv[] = {"kovrin", "--wait", c.wait, "192.0.2.1", nullptr};
    if (c.wait != nullptr) {
      const char* operand = nullptr;
      ASSERT_EQ(parse_command_line(4, const_cast<char**>(argv), settings, &operand), ParseResult::kRun);
      settings.dst_ip = kDst;
    }
    the_run().wait_history.last_hop = c.earlier_hops;
    const int64_t start = fake::fake_net.clock_usec;
    // The replies come 10 ms apart, the first after 10 ms; the head packet
    // of TTL 1 went out c.rtt before its reply.
    int64_t at = start;
    auto next = [&at] { return at += 10000; };
    const int echoes = c.missing == kEcho ? 4 : 5;
    for (int k = 0; k < echoes; ++k) arrive(echo_reply(kDst, seq_base + 100 + k), 0.0, next());
    for (int index = 2; index <= 5; ++index) {
      if ((c.missing == kTail2 || c.tail_late > 0.0) && index == 5) continue;
      if (c.missing == kHop2 && (index == 4 || index == 5)) continue;
      const int64_t ready = next();
      if (index == 2) the_run().sent.send_time[2] = static_cast<double>(ready) / 1e6 - c.rtt;
      arrive(time_exceeded(kRouter, kDst, seq_base + index, false), 0.0, ready);
    }
    if (c.missing != kDestination) arrive(unreachable(kDst, 6, 3, false, the_run().sent.ip_id_base), 0.0, next());
    if (c.tail_late > 0.0) {
      at += static_cast<int64_t>(c.tail_late * 1e6);
      arrive(time_exceeded(kRouter, kDst, seq_base + 5, false), 0.0, at);
    }
    const int64_t last = at;
    // A reply that is not needed comes later: the early end leaves it.
    if (c.missing != kDestination) arrive(unreachable(kDst, 7, 3, false, the_run().sent.ip_id_base), 0.0, at + 20000);
    capture(1);
    EXPECT_NEAR(static_cast<double>(fake::fake_net.clock_usec - last) / 1e6, c.ends_after_last, 0.02) << c.what;
    EXPECT_EQ(the_run().capture.rec_i, c.missing == kTail2 ? 3 : c.missing == kHop2 ? 2 : 4) << c.what;
  }
}

// A late reply of the survey's train k that comes during train k + 1 (the
// next train's wait, --wait auto) quotes train k's mark: it is passed over,
// never taken for train k + 1's hop, and the wait does not end on it.
TEST_F(CaptureTest, LateReplyOfTheTrainBeforeIsNotTaken) {
  settings.end_pkt_num = 1;
  settings.use_icmp = true;  // no echo probes
  settings.wait_given = true;
  the_run().wait_history.last_hop = 1;  // train k reached hop 1
  const uint32_t mark_k = the_run().sent.ip_id_base;
  begin_train(the_run(), 0);
  ASSERT_NE(the_run().sent.ip_id_base, mark_k);
  const int64_t start = fake::fake_net.clock_usec;
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, true, 20, static_cast<int>(mark_k)), 0.0, start + 10000);
  arrive(time_exceeded(kRouter, kDst, seq_base + 3, true, 20, static_cast<int>(mark_k)), 0.0, start + 20000);
  arrive(time_exceeded(kRouter, kDst, seq_base + 2, true), 0.0, start + 30000);
  arrive(time_exceeded(kRouter, kDst, seq_base + 3, true), 0.0, start + 40000);
  capture(1);
  const CaptureStore& c = the_run().capture;
  EXPECT_EQ(c.foreign_id_count, 2);
  ASSERT_EQ(c.rec_i, 2);
  EXPECT_EQ(c.time_exceeded[0].arrival, static_cast<double>(start + 30000) / 1e6);
  // It ended on train k + 1's own last reply, at once.
  EXPECT_NEAR(static_cast<double>(fake::fake_net.clock_usec - start - 40000) / 1e6, 0.0, 0.005);
}

}  // namespace
}  // namespace kovrin

namespace kovrin {
namespace {

// Every cut of valid replies, with and without IP options, in both modes,
// goes through capture and analysis without reading past what arrived (the
// sanitizer build checks the reads); what is kept is never longer than what
// arrived.
TEST_F(CaptureTest, TruncatedRepliesThroughCaptureAndAnalysis) {
  for (int use_icmp = 0; use_icmp <= 1; ++use_icmp) {
    for (int header_len : {20, 24, 60}) {
      const Bytes te = time_exceeded(kRouter, kDst, seq_base + 4, use_icmp != 0, header_len);
      Bytes echo = echo_reply(kDst, seq_base + 70);
      for (size_t n = 0; n <= te.size(); ++n) {
        fresh();
        settings.use_icmp = use_icmp;
        arrive(cut(te, n));
        arrive(cut(echo, std::min(n, echo.size())));
        capture(0);
        ASSERT_LE(the_run().capture.rec_i, 1);
        analyse_replies(the_run());
        // The quoted number is readable only from a whole quoted header.
        const bool whole = n >= static_cast<size_t>(header_len + (use_icmp ? 36 : 32));
        EXPECT_EQ(the_run().analysis.probe_hops[1].router, whole ? kRouter : 0u)
            << "cut at " << n << " header " << header_len << " icmp " << use_icmp;
      }
    }
  }
}

}  // namespace
}  // namespace kovrin
