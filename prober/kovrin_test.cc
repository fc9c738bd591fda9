/*
 * Tests the whole kovrin run and the parts it is built from: the command-line parser, the
 * destination resolver, the family choice and the text of the resume command. Most tests call
 * run_kovrin with a made-up argv and capture standard output and error. They then check the exit
 * status, the exact texts, and fake::fake_net, which records opened sockets, privilege steps,
 * lookups and sent packets in its trace and sent lists. Cases that depend on a clean record call
 * fresh() first. Results of a run stay in testing_util::the_run() for later checks.
 */
#include "prober/kovrin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/version.h"
#include "prober/run/destination.h"
#include "prober/survey/campaign_resume.h"
#include "prober/test_util.h"

namespace kovrin {
namespace {

using testing_util::be16;
using testing_util::ip;

// Exit status and captured output of one run_kovrin call.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class KovrinTest : public testing_util::ProberTest {
 protected:
  // args is taken by value, so the char pointers into its strings stay valid for the whole call;
  // the program name is put in front to stand as argv[0].
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "kovrin");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // argv[argc] is a null pointer, as a C main receives it.
    argv.push_back(nullptr);
    // Both streams are captured before the call and read back after it, so the case can tell what
    // went to standard output and what went to standard error.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The overload with the caller's Run is used so the tables of the last train can be examined
    // after the run.
    const int status = run_kovrin(static_cast<int>(args.size()), argv.data(), testing_util::the_run());
    Outcome o{status, testing::internal::GetCapturedStdout(),
              testing::internal::GetCapturedStderr()};
    return o;
  }
};

// parse_command_line over "kovrin" and args.
ParseResult parse(std::vector<std::string> args, Settings& s) {
  // Same argv construction as KovrinTest::run; the operand the parser finds is thrown away, and
  // only the result and the filled Settings matter.
  args.insert(args.begin(), "kovrin");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* operand = nullptr;
  return parse_command_line(static_cast<int>(args.size()), argv.data(), s, &operand);
}

// rfind starting at position 0 can only match at the start, so this is a prefix test on the usage
// header.
bool is_usage(const std::string& out) { return out.rfind("Kovrin V1.2 Usage: \n\n", 0) == 0; }

// A wrong command line exits 2 and a request for help exits 0. Both print the usage on standard
// output, and neither opens or sends anything.
TEST_F(KovrinTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The last cases show that help wins even with an operand or a bad option present: {"-c", "-h",
  // "-z"} exits 0, although -z alone exits 2.
  const Case cases[] = {
      {{}, 2},
      {{"192.0.2.1", "192.0.2.2"}, 2},
      {{"192.0.2.1", "-c"}, 2},  // options stop at the operand
      {{"-z", "192.0.2.1"}, 2},
      {{"-e"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"--help", "192.0.2.1"}, 0},
      {{"--bogus", "192.0.2.1"}, 2},
      {{"-h", "192.0.2.1"}, 0},
      {{"-c", "-h", "-z"}, 0},
  };
  for (const Case& c : cases) {
    fresh();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.args);
    EXPECT_TRUE(is_usage(o.out)) << o.out;
    EXPECT_TRUE(fake::fake_net.trace.empty()) << "nothing opened or sent";
  }
  // Asked for JSON, a wrong command line keeps standard output clean.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json"},
                                               std::vector<std::string>{"--json", "192.0.2.1", "-c"}}) {
    // With --json, standard output is kept for the JSON document, so the usage goes to standard
    // error instead.
    fresh();
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(is_usage(o.err)) << o.err;
  }
}

TEST_F(KovrinTest, VersionLine) {
  // The operand is ignored: --version prints and exits without touching the network.
  const Outcome o = run({"--version", "192.0.2.1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("kovrin " KOVRIN_VERSION, 0), 0u) << o.out;
  EXPECT_EQ(o.out.back(), '\n');
  EXPECT_TRUE(fake::fake_net.trace.empty());
}

TEST_F(KovrinTest, UsageTextEndsWithAnEmptyLine) {
  const Outcome o = run({"-h"});
  // The last 34 characters are the -h line plus one blank line; the usage text has 23 newlines in
  // all.
  EXPECT_EQ(o.out.substr(o.out.size() - 34), "\t-h \t\tprint this message [0]\t\t\t\t\n\n");
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 23);
}

// Each refused setting exits 2 with one exact message. Each accepted one reaches the run.
TEST_F(KovrinTest, SettingsOutsideTheTablesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // "" when accepted
  };
  // The -l cases pin its upper bound at 1126 packets less 2 per -e, less 8 more with the echo
  // probes. With -e 50 that is 1126 - 100 - 8 = 1018; with -c or -p, 1026; with the default -e 30,
  // 1058.
  const Case cases[] = {
      {{"-e", "51"}, "kovrin: -e 51: must be from 0 to 50\n"},
      {{"-e", "-1"}, "kovrin: -e -1: must be from 0 to 50\n"},
      {{"-e", "5x"}, "kovrin: -e 5x: must be a decimal number\n"},
      {{"-e", ""}, "kovrin: -e : must be a decimal number\n"},
      {{"-s", "abc"}, "kovrin: -s abc: must be a decimal number\n"},
      {{"-s", "27"}, "kovrin: -s 27: must be from 28 to 1500\n"},
      {{"-s", "1501"}, "kovrin: -s 1501: must be from 28 to 1500\n"},
      {{"-y", "-1"}, "kovrin: -y -1: must be from 0 to 1000000\n"},
      {{"-y", " 1"}, "kovrin: -y  1: must be a decimal number\n"},
      {{"-l", "99999999999"}, "kovrin: -l 99999999999: must be a decimal number\n"},
      {{"-l", "-1"},
       "kovrin: -l -1: must be from 0 to 1058 with -e 30 and the echo probes (probe "
       "indices up to 1125, at most 1126 packets)\n"},
      {{"-e", "50", "-l", "1019"},
       "kovrin: -l 1019: must be from 0 to 1018 with -e 50 and the echo probes (probe "
       "indices up to 1125, at most 1126 packets)\n"},
      {{"-c", "-e", "50", "-l", "1027"},
       "kovrin: -l 1027: must be from 0 to 1026 with -e 50 (probe indices up to 1125, at "
       "most 1126 packets)\n"},
      {{"-i", "10.1.2"}, "kovrin: -i 10.1.2: must be an IPv4 or IPv6 address\n"},
      {{"-i", "host.example"}, "kovrin: -i host.example: must be an IPv4 or IPv6 address\n"},
      {{"-i", "[2001:db8::9]"}, "kovrin: -i [2001:db8::9]: must be an IPv4 or IPv6 address\n"},
      // The source is of the destination's family, whichever option comes first.
      {{"-i", "2001:db8::9"}, "kovrin: -i 2001:db8::9: must be an IPv4 address for the destination 192.0.2.1\n"},
      {{"-4", "-i", "2001:db8::9"}, "kovrin: -i 2001:db8::9: must be an IPv4 address with -4\n"},
      {{"-i", "10.1.2.3", "--ipv6"}, "kovrin: -i 10.1.2.3: must be an IPv6 address with -6\n"},
      {{"-4", "--ipv6"}, "kovrin: -4 and -6 exclude each other\n"},
      {{"--ipv4", "-4", "-i", "10.1.2.3"}, ""},
      {{"-e", "50", "-l", "1018"}, ""},
      {{"-p", "-e", "50", "-l", "1026"}, ""},
      {{"-e", "0", "-l", "0", "-s", "28", "-y", "0"}, ""},
      {{"-s", "1500", "-y", "+7"}, ""},
      // --wait: auto, or a quiet time above 0 and no longer than the plain 3 s.
      {{"--wait", "auto"}, ""},
      {{"--wait=3"}, ""},
      {{"--wait", "0.05"}, ""},
      {{"--wait", "0"}, "kovrin: --wait 0: must be auto, full or seconds above 0 up to 3\n"},
      {{"--wait", "3.5"}, "kovrin: --wait 3.5: must be auto, full or seconds above 0 up to 3\n"},
      {{"--wait", "-1"}, "kovrin: --wait -1: must be auto, full or seconds above 0 up to 3\n"},
      {{"--wait", "Auto"}, "kovrin: --wait Auto: must be auto, full or seconds above 0 up to 3\n"},
      {{"--wait", "full"}, ""},
      // --icmp-budget: off or RATE[/BURST], with --trains; --jobs with --targets.
      {{"--trains", "2", "--icmp-budget", "off"}, ""},
      {{"--trains", "2", "--icmp-budget", "0.5"}, ""},
      {{"--trains", "2", "--icmp-budget", "1000/50"}, ""},
      {{"--icmp-budget", "1/6"}, "kovrin: --icmp-budget goes with --trains\n"},
      {{"--trains", "2", "--icmp-budget", "0"},
       "kovrin: --icmp-budget 0: must be off or RATE[/BURST]: messages a second from 0.05 to 1000000, a burst from 2 "
       "to 1000000\n"},
      {{"--trains", "2", "--icmp-budget", "1/1"},
       "kovrin: --icmp-budget 1/1: must be off or RATE[/BURST]: messages a second from 0.05 to 1000000, a burst from 2 "
       "to 1000000\n"},
      {{"--trains", "2", "--icmp-budget", "1/"},
       "kovrin: --icmp-budget 1/: must be off or RATE[/BURST]: messages a second from 0.05 to 1000000, a burst from 2 "
       "to 1000000\n"},
      {{"--trains", "2", "--jobs", "4"}, "kovrin: --jobs goes with --targets\n"},
  };
  // The destination is always appended last, since options stop at the operand.
  for (const Case& c : cases) {
    fresh();
    std::vector<std::string> args = c.args;
    args.push_back("192.0.2.1");
    const Outcome o = run(args);
    // A refusal leaves standard output empty and happens before any socket is opened.
    if (c.message[0] != '\0') {
      EXPECT_EQ(o.status, 2) << c.message;
      EXPECT_EQ(o.err, c.message);
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(fake::fake_net.trace.empty()) << c.message;
    } else {
      // Nothing answers here: a survey ends with no train that worked.
      EXPECT_EQ(o.status, c.args[0] == "--trains" ? 5 : 0) << testing::PrintToString(c.args) << o.err;
      EXPECT_EQ(o.err, "");
    }
  }
}

// Checked by the parser alone: a delay that slipped through would make a
// train of hours.
TEST_F(KovrinTest, DelayHasAnUpperBound) {
  // The parser is called directly, so no run is started for the accepted value.
  struct Case {
    const char* value;
    ParseResult result;
    const char* message;
  };
  // 2147483647 still parses as a number and is refused by its range, not as bad text.
  const Case cases[] = {
      {"1000000", ParseResult::kRun, ""},
      {"1000001", ParseResult::kBadValue, "kovrin: -y 1000001: must be from 0 to 1000000\n"},
      {"2147483647", ParseResult::kBadValue,
       "kovrin: -y 2147483647: must be from 0 to 1000000\n"},
  };
  for (const Case& c : cases) {
    std::string a0 = "kovrin", a1 = "-y", a2 = c.value, a3 = "192.0.2.1";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    Settings s;
    const char* operand = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_command_line(4, argv, s, &operand), c.result) << c.value;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

// In the text report, an unresolved name prints an ERROR line on standard output and exits 1. The
// trace shows four sockets opened and privilege dropped before the lookup, and all four closed
// after it.
TEST_F(KovrinTest, UnresolvedDestinationExits1) {
  const Outcome o = run({"no.such.host"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "ERROR: couldn't obtain address for no.such.host\n");
  EXPECT_TRUE(fake::fake_net.sent.empty());
  // A name may have IPv6 addresses only: the IPv6 pair is opened beside the
  // IPv4 one before the lookup, which runs without privilege.
  EXPECT_EQ(fake::fake_net.trace, (std::vector<std::string>{"resume", "open", "open", "open", "open", "drop",
                                                             "lookup", "close", "close", "close", "close"}));
}

// An IPv6 address from its text.
Address ipv6(const char* text) {
  // The expectation flags a text that inet_pton cannot read as IPv6.
  in6_addr a;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return Address::ipv6(a.s6_addr);
}

// Names of one family or both, as the fake lookups give them.
void name_both_families() {
  fake::fake_net.names["dual.example"] = ip(198, 51, 100, 20);
  fake::fake_net.ipv6_names["dual.example"] = ipv6("2001:db8::20");
  fake::fake_net.names["v4only.example"] = ip(198, 51, 100, 21);
  fake::fake_net.ipv6_names["v6only.example"] = ipv6("2001:db8::21");
  Address unspecified;  // as the platform gives ::, family and all
  unspecified.family = AddressFamily::kIpv6;
  fake::fake_net.ipv6_names["zero6.example"] = unspecified;
}

// The family a destination is probed over: an address as written, a name's
// IPv4 address before its IPv6 one unless a family is asked for.
TEST_F(KovrinTest, FamilyOfTheDestination) {
  name_both_families();
  struct Case {
    const char* text;
    FamilyChoice family;
    DestinationOutcome outcome;
    const char* result;  // the address's text, or the error
  };
  using O = DestinationOutcome;
  const FamilyChoice any = FamilyChoice::kAny, v4 = FamilyChoice::kIpv4, v6 = FamilyChoice::kIpv6;
  const Case cases[] = {
      {"dual.example", any, O::kAddress, "198.51.100.20"},
      {"dual.example", v4, O::kAddress, "198.51.100.20"},
      {"dual.example", v6, O::kAddress, "2001:db8::20"},
      {"v6only.example", any, O::kAddress, "2001:db8::21"},
      // A name whose one address is IPv6's unspecified one.
      {"zero6.example", any, O::kNotProbeable, ":: is no destination"},
      {"v6only.example", v6, O::kAddress, "2001:db8::21"},
      {"v6only.example", v4, O::kNoSuchName, "name has no IPv4 address"},
      {"v4only.example", v6, O::kNoSuchName, "name has no IPv6 address"},
      {"no.such.host", any, O::kNoSuchName, "name does not resolve"},
      {"no.such.host", v6, O::kNoSuchName, "name has no IPv6 address"},
      {"2001:DB8:0:0::1", any, O::kAddress, "2001:db8::1"},
      {"2001:db8::1", v6, O::kAddress, "2001:db8::1"},
      {"::1", any, O::kAddress, "::1"},
      {"192.0.2.1", v4, O::kAddress, "192.0.2.1"},
      {"2001:db8::1", v4, O::kNotProbeable, "2001:db8::1 is an IPv6 address; IPv4 is asked for"},
      {"192.0.2.1", v6, O::kNotProbeable, "192.0.2.1 is an IPv4 address; IPv6 is asked for"},
      {"::", any, O::kNotProbeable, ":: is no destination"},
      {"::", v4, O::kNotProbeable, ":: is an IPv6 address; IPv4 is asked for"},
      {"0.0.0.0", v6, O::kNotProbeable, "0.0.0.0 is an IPv4 address; IPv6 is asked for"},
      {"ff02::1", any, O::kNotProbeable, "ff02::1 is no destination"},
      {"FF0E::1:2", v6, O::kNotProbeable, "ff0e::1:2 is no destination"},
      {"::ffff:192.0.2.1", any, O::kNotProbeable,
       "::ffff:192.0.2.1 is no destination; give the IPv4 address 192.0.2.1"},
      {"::ffff:255.255.255.255", v6, O::kNotProbeable,
       "::ffff:255.255.255.255 is no destination; give the IPv4 address 255.255.255.255"},
      {"::ffff:1:192.0.2.1", any, O::kAddress, "::ffff:1:c000:201"},  // not mapped
  };
  // A resolved address must carry an empty error string; any other outcome is checked by its error
  // text alone.
  for (const Case& c : cases) {
    const Destination d = resolve_destination(c.text, c.family);
    EXPECT_EQ(d.outcome, c.outcome) << c.text;
    if (c.outcome == O::kAddress) {
      char shown[kAddressTextSize];
      EXPECT_STREQ(format_address(d.addr, shown), c.result) << c.text;
      EXPECT_STREQ(d.error, "") << c.text;
    } else {
      EXPECT_STREQ(d.error, c.result) << c.text;
    }
  }
}

// -4 and -6 choose the family names are looked up in; without them the
// family of -i does.
TEST_F(KovrinTest, FamilyChoiceFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    FamilyChoice family;
  };
  const Case cases[] = {
      {{}, FamilyChoice::kAny},
      {{"-6"}, FamilyChoice::kIpv6},
      {{"--ipv6", "-6"}, FamilyChoice::kIpv6},
      {{"--ipv4"}, FamilyChoice::kIpv4},
      {{"-i", "2001:db8::9"}, FamilyChoice::kIpv6},
      {{"-i", "10.1.2.3"}, FamilyChoice::kIpv4},
      {{"-i", "0.0.0.0"}, FamilyChoice::kAny},  // not set
      {{"-i", "2001:db8::9", "-6"}, FamilyChoice::kIpv6},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("dual.example");
    Settings s;
    ASSERT_EQ(parse(args, s), ParseResult::kRun) << testing::PrintToString(c.args);
    EXPECT_EQ(lookup_family(s), c.family) << testing::PrintToString(c.args);
  }
}

// The command that resumes a campaign repeats its command line as getopt
// took it: --resume and its value left out, however abbreviated or
// joined, the targets of --targets - named by the path given for them,
// every other word as it was (clusters of letters with their values, "--",
// a file named like an option).
TEST_F(KovrinTest, ResumeCommandRepeatsTheCommandLine) {
  // The path "/in/t" passed to command_text stands for the targets read from "-". Abbreviated
  // options such as --targ and --res are matched as getopt matches them. A value with a space is
  // quoted as 'a b'.
  struct Case {
    std::vector<std::string> args;
    const char* command;
  };
  const Case cases[] = {
      {{"--trains", "2", "--targets", "t.txt", "--resume", "out.jsonl"}, "kovrin --trains 2 --targets t.txt"},
      {{"--trains=2", "--res", "out", "--targ=-"}, "kovrin --trains=2 --targets /in/t"},
      {{"-e5", "-s", "500", "--trains", "1", "--targets", "-", "--resume=o"},
       "kovrin -e5 -s 500 --trains 1 --targets /in/t"},
      {{"-ce", "5", "--tr", "3", "--targets", "a b", "--r=x", "--"}, "kovrin -ce 5 --tr 3 --targets 'a b' --"},
      {{"--jobs", "2", "--trains", "1", "--r", "old", "--targets=-", "--wait", "auto", "-xs40"},
       "kovrin --jobs 2 --trains 1 --targets /in/t --wait auto -xs40"},
      // A file named like an option is a value, not the option.
      {{"--trains", "1", "--targets", "--resume", "--resume", "--targets"},
       "kovrin --trains 1 --targets --resume"},
      {{"--trains", "1", "--targets", "-", "--targets", "-"}, "kovrin --trains 1 --targets /in/t --targets /in/t"},
  };
  // Only parsing is needed: the recorded command line lives in Settings.
  for (const Case& c : cases) {
    Settings s;
    ASSERT_EQ(parse(c.args, s), ParseResult::kRun) << testing::PrintToString(c.args);
    EXPECT_EQ(command_text(s.command, "/in/t"), c.command) << testing::PrintToString(c.args);
  }
}

// One resolver for every run: what a destination comes to, in the text
// report and with --json, where standard output holds nothing but the
// document.
TEST_F(KovrinTest, DestinationsThatCannotBeProbed) {
  fake::fake_net.names["blocked.example"] = 0;
  fake::fake_net.failing_names.insert("flaky.example");
  name_both_families();
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  // Without --json, a name that cannot be resolved keeps the ERROR line on standard output. An
  // address that cannot be probed, and anything under --json, is reported on standard error
  // instead. Every case exits 1.
  const Case cases[] = {
      {{"flaky.example"}, "ERROR: couldn't obtain address for flaky.example\n", ""},
      {{"--json", "no.such.host"}, "", "kovrin: no.such.host: name does not resolve\n"},
      {{"--json", "flaky.example"}, "", "kovrin: flaky.example: name lookup failed for now\n"},
      {{"blocked.example"}, "", "kovrin: blocked.example: 0.0.0.0 is no destination\n"},
      {{"0.0.0.0"}, "", "kovrin: 0.0.0.0: 0.0.0.0 is no destination\n"},
      {{"--trains", "2", "--csv", "255.255.255.255"}, "", "kovrin: 255.255.255.255: 255.255.255.255 is no destination\n"},
      {{"-6", "v4only.example"}, "ERROR: couldn't obtain address for v4only.example\n", ""},
      {{"--json", "-6", "v4only.example"}, "", "kovrin: v4only.example: name has no IPv6 address\n"},
      {{"--json", "-i", "10.1.2.3", "v6only.example"}, "", "kovrin: v6only.example: name has no IPv4 address\n"},
      {{"-4", "2001:db8::1"}, "", "kovrin: 2001:db8::1: 2001:db8::1 is an IPv6 address; IPv4 is asked for\n"},
      {{"--ipv6", "192.0.2.1"}, "", "kovrin: 192.0.2.1: 192.0.2.1 is an IPv4 address; IPv6 is asked for\n"},
      {{"ff02::1"}, "", "kovrin: ff02::1: ff02::1 is no destination\n"},
      {{"--json", "::"}, "", "kovrin: ::: :: is no destination\n"},
      {{"::ffff:10.0.2.1"}, "",
       "kovrin: ::ffff:10.0.2.1: ::ffff:10.0.2.1 is no destination; give the IPv4 address 10.0.2.1\n"},
  };
  // Only the sent packets are cleared between cases, because the checks look at nothing else in
  // fake_net.
  for (const Case& c : cases) {
    fake::fake_net.sent.clear();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args.back();
    EXPECT_EQ(o.out, c.out) << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
    EXPECT_TRUE(fake::fake_net.sent.empty()) << c.args.back();
  }
}

// The raw sockets are opened and the privilege given up before the
// destination's name is looked up, and before anything is sent.
TEST_F(KovrinTest, PrivilegeIsGoneBeforeTheLookup) {
  // The trace must begin with privilege resumed, sockets opened and privilege dropped. Only after
  // that may a lookup or the first pause of the run appear.
  fake::fake_net.names["target.example"] = ip(198, 51, 100, 20);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> start;
  } cases[] = {
      // A name: both families' sockets, since its family is known only
      // after the lookup.
      {{"-l", "1", "target.example"}, {"resume", "open", "open", "open", "open", "drop", "lookup", "pause"}},
      {{"-4", "-l", "1", "target.example"}, {"resume", "open", "open", "drop", "lookup", "pause"}},
      // An address: its family's pair alone.
      {{"-l", "1", "192.0.2.1"}, {"resume", "open", "open", "drop", "pause"}},
      {{"-l", "1", "2001:db8::1"}, {"resume", "open", "open", "drop", "pause"}},
  };
  // The prefix of the trace is compared, and "resume" must occur once in the whole run: privilege
  // is never raised again after the drop.
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.args).status, 0) << c.args.back();
    const std::vector<std::string>& t = fake::fake_net.trace;
    ASSERT_GE(t.size(), c.start.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + static_cast<long>(c.start.size())), c.start)
        << c.args.front();
    EXPECT_EQ(std::count(t.begin(), t.end(), "resume"), 1);
    // The name is registered again after each fresh() so that the next case finds it.
    fresh();
    fake::fake_net.names["target.example"] = ip(198, 51, 100, 20);
  }
}

using KovrinDeathTest = KovrinTest;

// Calls run_kovrin without a caller's Run and without capturing output; used where the process is
// expected to exit.
int run_plain(const char* destination) {
  std::string arg0 = "kovrin", arg1 = destination;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  return run_kovrin(2, argv);
}

// EXPECT_EXIT runs the block in a child process, so the failure set up in fake_net does not reach
// the parent. A failed drop names the call and the error text. A failed resume prints only the
// call and its error.
TEST_F(KovrinDeathTest, FailedDropNamesTheCall) {
  EXPECT_EXIT(
      {
        fake::fake_net.drop_fails = "capset";
        run_plain("192.0.2.1");
      },
      testing::ExitedWithCode(1),
      "^kovrin: could not give up privilege: capset: Operation not permitted\n$");
  EXPECT_EXIT(
      {
        fake::fake_net.resume_fails = "capset";
        run_plain("192.0.2.1");
      },
      testing::ExitedWithCode(1), "^capset: Operation not permitted\n$");
}

// Started with raised privilege by a user who is not root, kovrin sends only
// from an address of this host.
TEST_F(KovrinTest, ForeignSourceAddressNeedsRoot) {
  // A source address is checked against the host's addresses only when the start was privileged
  // and the real user is not root.
  struct Case {
    bool privileged_start;
    bool real_root;
    const char* source;
    const char* message;  // "" when the run goes ahead
  };
  const Case cases[] = {
      {true, false, "203.0.113.99",
       "kovrin: -i 203.0.113.99: not an address of this host (only root may send from another "
       "address)\n"},
      // An IPv6 address whose first bytes are those of the host's IPv4 address.
      {true, false, "a01:203::",
       "kovrin: -i a01:203::: not an address of this host (only root may send from another "
       "address)\n"},
      {true, false, "10.1.2.3", ""},  // the host's own address
      {true, false, "0.0.0.0", ""},   // not set: the platform chooses
      {true, true, "203.0.113.99", ""},
      {false, false, "203.0.113.99", ""},  // no raised privilege: the socket decides
  };
  for (const Case& c : cases) {
    fresh();
    fake::fake_net.privileged_start = c.privileged_start;
    fake::fake_net.real_root = c.real_root;
    fake::fake_net.local_addresses = {ip(127, 0, 0, 1), ip(10, 1, 2, 3)};
    // The destination is chosen in the source's family, so that only the host-address check can
    // refuse the case.
    const Outcome o = run({"-l", "1", "-i", c.source, std::strchr(c.source, ':') ? "2001:db8::1" : "192.0.2.1"});
    if (c.message[0] != '\0') {
      EXPECT_EQ(o.status, 2) << c.source;
      EXPECT_EQ(o.err, c.message);
      EXPECT_EQ(o.out, "");
      // The refusal comes before any socket is opened or any privilege is resumed.
      EXPECT_TRUE(fake::fake_net.trace.empty()) << "nothing opened before the refusal";
    } else {
      EXPECT_EQ(o.status, 0) << c.source << " " << c.privileged_start << c.real_root;
      EXPECT_EQ(o.err, "");
      EXPECT_FALSE(fake::fake_net.sent.empty());
    }
  }
}

// A report that cannot be written is a failure, like any other.
TEST_F(KovrinTest, WriteErrorOnStandardOutput) {
  // Writes to /dev/full fail with "No space left on device", so both the help text and a report
  // must turn into exit status 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"-l", "1", "192.0.2.1"}}) {
    fresh();
    // Flushed first so output already buffered goes to the real standard output, not to /dev/full.
    std::fflush(stdout);
    // File descriptor 1 is saved with dup and restored with dup2 after the call.
    const int saved = dup(1);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    dup2(full, 1);
    close(full);
    std::vector<std::string> a = args;
    a.insert(a.begin(), "kovrin");
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    const int status = run_kovrin(static_cast<int>(a.size()), argv.data());
    const std::string err = testing::internal::GetCapturedStderr();
    dup2(saved, 1);
    close(saved);
    // Clears the error flag the failed writes left on stdout, so that later tests can still print.
    std::clearerr(stdout);
    EXPECT_EQ(status, 1) << testing::PrintToString(args);
    EXPECT_EQ(err, "kovrin: write error: No space left on device\n");
  }
}

TEST_F(KovrinTest, DestinationBySettingsAndName) {
  fake::fake_net.names["target.example"] = ip(198, 51, 100, 20);
  // -e is given twice and the later 7 wins, so end_pkt_num is 7. With -c and -l 2, 2 × 7 + 2 = 16
  // packets are sent.
  const Outcome o = run({"-e", "5", "-e", "7", "-l", "2", "-c", "target.example"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(testing_util::the_run().plan.dst_ip, ip(198, 51, 100, 20));
  EXPECT_EQ(testing_util::the_run().plan.end_pkt_num, 7);
  EXPECT_EQ(fake::fake_net.sent.size(), 2u * 7 + 2);
  EXPECT_EQ(fake::fake_net.sent.front().dest, ip(198, 51, 100, 20));
  EXPECT_EQ(fake::fake_net.trace.back(), "close");
  // The report starts with the fake clock's time, the address, two numbers and a 0, then the line
  // for a train with no hop replies.
  EXPECT_EQ(o.out.rfind("1000000000.500000 198.51.100.20 500 2 0\n# no hop reponses\n\n"), 0u)
      << o.out;
}

// A dotted address is probed with no forward or reverse lookup at all.
TEST_F(KovrinTest, DottedDestinationNeedsNoLookup) {
  EXPECT_EQ(run({"-l", "1", "192.0.2.1"}).status, 0);
  EXPECT_EQ(fake::fake_net.forward_lookups + fake::fake_net.reverse_lookups, 0);
}

// Bytes 12 to 15 of an IPv4 header hold the source address. They are copied raw and compared with
// the expected value for every sent packet.
TEST_F(KovrinTest, SourceAddress) {
  struct Case {
    std::vector<std::string> args;
    uint32_t source;
  };
  const Case cases[] = {
      // Without a source of its own, the one the route takes: the one the
      // transport checksum is summed over.
      {{"192.0.2.1"}, fake::kRouteSource},
      {{"-i", "0.0.0.0", "192.0.2.1"}, fake::kRouteSource},
      {{"-i", "10.1.2.3", "192.0.2.1"}, ip(10, 1, 2, 3)},
  };
  for (const Case& c : cases) {
    fresh();
    ASSERT_EQ(run(c.args).status, 0);
    for (const auto& sent : fake::fake_net.sent) {
      uint32_t source;
      std::memcpy(&source, &sent.bytes[12], 4);
      ASSERT_EQ(source, c.source) << testing::PrintToString(c.args);
    }
  }
}

TEST_F(KovrinTest, WholeRunWithReplies) {
  // Routers answer head and tail of two hops; the destination answers the
  // echo probes.  The routers' replies wait until the train has been sent.
  const uint32_t dst = ip(192, 0, 2, 1);
  // One second later than the fake clock, so the replies are read only after the whole train has
  // left.
  const int64_t later = fake::fake_net.clock_usec + 1000000;
  fake::fake_net.answer_echoes = true;
  fake::fake_net.echo_from = dst;
  auto arrive = [&](uint32_t router, int index) {
    fake::fake_net.incoming.push_back(
        {testing_util::time_exceeded(router, dst, seq_base + index, false, 20,
                                     testing_util::fake_id_base()),
         later, 0.0});
  };
  arrive(ip(10, 0, 0, 1), 2);
  arrive(ip(10, 0, 0, 2), 4);
  arrive(ip(10, 0, 0, 2), 5);
  arrive(ip(10, 0, 0, 1), 3);
  const Outcome o = run({"-e", "2", "-l", "3", "-t", "192.0.2.1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // Hop lines "00" and "01" must appear for the two routers. The echo round trip must be reported
  // for the destination.
  EXPECT_NE(o.out.find("\n00 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n01 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nrtt = 23.000 ( 192.0.2.1 )\n"), std::string::npos) << o.out;
  // Send-time lines are numbered from 000, so "011" present and "012" absent means exactly 12.
  EXPECT_NE(o.out.find("\n011 "), std::string::npos) << o.out;  // 12 send times
  EXPECT_EQ(o.out.find("\n012 "), std::string::npos) << o.out;
  const AnalysisResults& a = testing_util::the_run().analysis;
  EXPECT_EQ(a.probe_hops[0].router, ip(10, 0, 0, 1));
  EXPECT_GT(a.probe_hops[0].gap_sec, a.probe_hops[1].gap_sec);
}

}  // namespace
}  // namespace kovrin
