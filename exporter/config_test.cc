/*
 * Tests the configuration reader and the serving-user rule declared in config.h. A full YAML text
 * is parsed and every field is checked. A table of unusable texts must each fail with an error
 * holding a given fragment, often its line number. serving_user is tried for root and ordinary
 * uids against the system's own users. load_config must name a file it cannot read.
 */
#include "exporter/config.h"

#include <gtest/gtest.h>

namespace kovrin::exporter {
namespace {

// The listen value is quoted because a bare [ would start a YAML flow sequence. The brackets are
// not kept, so listen_host holds only ::1.
TEST(Config, ReadsEveryKey) {
  ExporterConfig c;
  std::string error;
  ASSERT_TRUE(parse_config(R"(
listen: "[::1]:9999"
user: kovrin
icmp_budget: 2/10
targets:
  - name: a
    destination: 10.75.0.1
    interval: 5m
    trains: 3
    protocol: icmp
    packet_size: 600
    load_packets: 40
    stable_flow: true
    family: ipv4
    link_overhead: 14
  - destination: fd00:75::1
    interval: 90
)",
                           &c, &error))
      << error;
  EXPECT_EQ(c.listen_host, "::1");
  EXPECT_EQ(c.listen_port, 9999);
  EXPECT_EQ(c.user, "kovrin");
  EXPECT_FALSE(c.budget.off);
  EXPECT_DOUBLE_EQ(c.budget.rate, 2.0);
  EXPECT_DOUBLE_EQ(c.budget.burst, 10.0);
  ASSERT_EQ(c.targets.size(), 2u);
  const TargetConfig& a = c.targets[0];
  EXPECT_EQ(a.name, "a");
  // interval "5m" is 5 × 60 = 300 seconds.
  EXPECT_DOUBLE_EQ(a.interval_sec, 300.0);
  EXPECT_EQ(a.trains, 3);
  EXPECT_TRUE(a.icmp);
  EXPECT_EQ(a.packet_size, 600);
  EXPECT_EQ(a.load_packets, 40);
  EXPECT_TRUE(a.stable_flow);
  EXPECT_EQ(a.family, FamilyChoice::kIpv4);
  EXPECT_EQ(a.link_overhead, 14);
  // Defaults, and the destination as the name.
  const TargetConfig& b = c.targets[1];
  // The second target gives no name, so its destination becomes the metrics' label; its bare
  // interval 90 is taken as seconds.
  EXPECT_EQ(b.name, "fd00:75::1");
  EXPECT_DOUBLE_EQ(b.interval_sec, 90.0);
  EXPECT_EQ(b.trains, 5);
  EXPECT_FALSE(b.icmp);
  EXPECT_EQ(b.family, FamilyChoice::kAny);
  // The top-level listen value survives parsing the whole target list.
  EXPECT_EQ(c.listen_port, 9999);

  // No as_table key leaves the field empty.
  EXPECT_EQ(c.as_table, "");

  // Parsing again into the same c without listen gives back the default host and port, so
  // parse_config does not keep the earlier "::1" and 9999.
  ASSERT_TRUE(parse_config("icmp_budget: off\nas_table: /var/lib/kovrin/pfx2as.txt\ntargets: []\n", &c, &error))
      << error;
  EXPECT_EQ(c.as_table, "/var/lib/kovrin/pfx2as.txt");
  EXPECT_TRUE(c.budget.off);
  EXPECT_EQ(c.listen_host, "127.0.0.1");
  EXPECT_EQ(c.listen_port, kDefaultPort);
}

TEST(Config, RefusesWhatItCannotUseAndNamesTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"targets: []\nlisten_on: x\n", "line 2: unknown key: listen_on"},
      {"targets: []\nas_table: ''\n", "line 2: as_table: empty"},
      {"targets:\n  - destination: 10.75.0.1\n    colour: red\n", "line 3: unknown key in a target: colour"},
      {"targets:\n  - destination: 10.75.0.1 x\n", "line 2: destination: 10.75.0.1 x: not one address or host name"},
      {"targets:\n  - name: a\n", "line 2: a target without a destination"},
      {"targets:\n  - destination: 10.2\n", "not one address or host name"},
      {"targets:\n  - destination: 10.75.0.1\n    interval: 0.5\n", "line 3: interval: 0.5 must be from 1 s to 24 h"},
      {"targets:\n  - destination: 10.75.0.1\n    interval: 2d\n", "interval: not a time: 2d"},
      {"targets:\n  - destination: 10.75.0.1\n    interval: 25h\n", "must be from 1 s to 24 h"},
      {"targets:\n  - destination: 10.75.0.1\n    interval: [1]\n", "interval: must be a single value"},
      {"targets:\n  - destination: 10.75.0.1\n    trains: 0\n", "trains: 0 must be from 1 to 1000"},
      {"targets:\n  - destination: 10.75.0.1\n    trains: 2.5\n", "trains: not a whole number: 2.5"},
      {"targets:\n  - destination: 10.75.0.1\n    protocol: tcp\n", "protocol: tcp: must be udp or icmp"},
      {"targets:\n  - destination: 10.75.0.1\n    packet_size: 20\n", "packet_size: 20 must be from 28 to 1500"},
      {"targets:\n  - destination: 10.75.0.1\n    load_packets: 5000\n", "load_packets: 5000 must be at most"},
      // The bounds of kovrin's own command line, for the options together:
      // -l as -e 30 leaves it, with and without the echo probes, and -s
      // with -f and -c.
      {"targets:\n  - destination: 10.75.0.1\n    load_packets: 1059\n",
       "line 2: load_packets: 1059 must be at most 1058 with these settings"},
      {"targets:\n  - {destination: 10.75.0.1, protocol: icmp, load_packets: 1067}\n",
       "line 2: load_packets: 1067 must be at most 1066 with these settings"},
      {"targets:\n  - {destination: 10.75.0.1, protocol: icmp, stable_flow: true, packet_size: 31}\n",
       "line 2: packet_size: must be from 32 with stable_flow and icmp"},
      {"targets:\n  - destination: 10.75.0.1\n    family: ipx\n", "family: ipx: must be any, ipv4 or ipv6"},
      {"targets:\n  - destination: 10.75.0.1\n    stable_flow: maybe\n", "stable_flow: must be true or false"},
      {"targets:\n  - {name: a, destination: 10.75.0.1}\n  - {name: a, destination: 10.75.1.1}\n",
       "line 3: a second target named a"},
      {"targets:\n  - {name: 'a b', destination: 10.75.0.1}\n", "name: a b: 1 to 64 letters"},
      {"targets: {a: 1}\n", "line 1: targets: must be a list"},
      {"listen: 127.0.0.1\ntargets: []\n", "listen: 127.0.0.1: must be HOST:PORT"},
      {"listen: 127.0.0.1:70000\ntargets: []\n", "the port must be from 1 to 65535"},
      {"listen: '[::1]9000'\ntargets: []\n", "must be [IPV6]:PORT"},
      {"icmp_budget: 0.01\ntargets: []\n", "icmp_budget: 0.01: must be off or RATE[/BURST]"},
      {"listen: 127.0.0.1:9000\n", "no targets list"},
      {"- a\n- b\n", "must be a mapping"},
      {"targets: [\n", "line 2"},  // not YAML at all
      // A key given twice, at the top, in a target (block and flow style),
      // and a second targets list (whose names would repeat the first's).
      {"listen: 127.0.0.1:1\nlisten: 127.0.0.1:2\ntargets: []\n", "line 2: listen: given twice (first on line 1)"},
      {"targets:\n  - destination: 10.75.0.1\n    trains: 3\n    trains: 4\n",
       "line 4: trains: given twice (first on line 3)"},
      {"targets:\n  - {destination: 10.75.0.1, destination: 10.75.1.1}\n", "line 2: destination: given twice"},
      {"targets:\n  - {name: a, destination: 10.75.0.1}\ntargets:\n  - {name: a, destination: 10.75.1.1}\n",
       "line 3: targets: given twice (first on line 1)"},
      // Start-up binds addresses only: a name is refused here already.
      {"listen: localhost:9767\ntargets: []\n", "line 1: listen: localhost:9767: not an IPv4 address"},
      {"listen: '[localhost]:9767'\ntargets: []\n", "listen: [localhost]:9767: not an IPv6 address"},
      {"listen: '[127.0.0.1]:9767'\ntargets: []\n", "not an IPv6 address"},
      {"user: ''\ntargets: []\n", "line 1: user: empty"},
  };
  // A fresh config and error for each case keep one case's leftovers out of the next.
  for (const auto& c : cases) {
    ExporterConfig config;
    std::string error;
    EXPECT_FALSE(parse_config(c.text, &config, &error)) << c.text;
    // On a mismatch the message shows the text, what was said and what was wanted.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  said: " << error << "\n  want: " << c.error;
  }
}

// Root must name a user to become, never root; anyone else serves as
// itself.  Uses the system's own users root (0) and nobody.
TEST(Config, ServingUser) {
  // The cases assume nobody has uid 65534: both the uid comparison below and the case where nobody
  // runs as itself depend on it.
  const uint32_t nobody = 65534;
  const struct {
    const char* user;
    uint32_t real_uid;
    // A null fragment marks a case that must be accepted, whatever *error holds.
    const char* error;      // nullptr: accepted
    // Only root naming an existing non-root user fills *as, so only the ("nobody", 0) case sets
    // this.
    bool becomes_nobody;
  } cases[] = {
      {"", 0, "started as root: name the user to serve as (user: NAME", false},
      {"root", 0, "user: root: it will not serve as root", false},
      {"kovrin-no-such-user", 0, "user: kovrin-no-such-user: no such user", false},
      {"nobody", 0, nullptr, true},
      {"", 1000, nullptr, false},
      {"nobody", nobody, nullptr, false},
      {"nobody", 1000, "user: nobody: only root can become another user (this is user 1000)", false},
  };
  for (const auto& c : cases) {
    ExporterConfig config;
    config.user = c.user;
    std::optional<net::ServeAs> as;
    std::string error;
    // Every case starts from an empty optional, so has_value() below shows what serving_user
    // itself set.
    const bool ok = serving_user(config, c.real_uid, &as, &error);
    // Names the case in failure messages, such as "user 'nobody', uid 1000".
    const std::string what = std::string("user '") + c.user + "', uid " + std::to_string(c.real_uid);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << what << ": " << error;
    } else {
      EXPECT_FALSE(ok) << what;
      EXPECT_NE(error.find(c.error), std::string::npos) << what << "\n  said: " << error;
    }
    // *as stays empty when the call fails, and also for an accepted non-root caller: uid 65534
    // naming nobody is accepted with nobody to become.
    EXPECT_EQ(as.has_value(), c.becomes_nobody) << what;
    if (as && c.becomes_nobody) {
      EXPECT_EQ(as->uid, nobody);
      // Becoming nobody must drop root's group: neither the primary group nor any supplementary
      // group may be 0.
      EXPECT_NE(as->gid, 0u);
      for (uint32_t g : as->groups) EXPECT_NE(g, 0u) << what;
    }
  }
}

TEST(Config, FileErrorsNameTheFile) {
  ExporterConfig c;
  std::string error;
  // The path is under a directory that is not expected to exist, so reading fails whatever the
  // working directory.
  EXPECT_FALSE(load_config("/nonexistent/exporter.yml", &c, &error));
  // The whole message is compared, not a fragment: the path, then "cannot be read", with no line
  // number since no text was parsed.
  EXPECT_EQ(error, "/nonexistent/exporter.yml: cannot be read");
}

}  // namespace
}  // namespace kovrin::exporter
