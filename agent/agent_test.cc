/*
 * Tests for the agent's configuration reader, the work item's JSON form and identity check, the
 * turning of a work item's option words into survey plans under the agent's own ICMP budget, and
 * the subject and name helpers. Each test builds its input in memory or in temporary files and
 * calls the function under test. It then checks the parsed fields, or checks that the refusal's
 * error text contains an expected fragment. Because they match fragments, messages can gain words
 * without breaking these tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "agent/agent_config.h"
#include "agent/nats_link.h"
#include "agent/queue.h"
#include "agent/work_item.h"

namespace kovrin::agent {
namespace {

// A file of the test's own, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp needs a writable array ending in six X's; it replaces them in place and creates the
    // file, so two tests never share a name.
    char name[] = "/tmp/kovrin-agent-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // Only the name is wanted: the descriptor is closed at once and the text written through a
    // stream opened on the path.
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  // Removing the file in the destructor also runs when an ASSERT leaves the test early, so no file
  // is left behind in /tmp.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The password file ends in a newline that must not reach the password, and the CA file's contents
// (not its path) land in ca_pem. inbox_prefix is never written in the text: it is derived from the
// name as _INBOX_ plus name. icmp_budget "2/8" gives rate 2 and burst 8.
TEST(AgentConfig, ReadsEveryKeyAndTheSecretsFiles) {
  TempFile password("s3cret\n");
  TempFile ca("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  // The servers are a bracketed list, so two entries give size 2.
  const std::string text = "name: vp-1\nservers: [tls://10.76.0.1:4222, tls://10.76.0.2:4222]\ntls_ca: " + ca.path() +
                           "\ncredentials:\n  user: vp-1\n  password_file: " + password.path() +
                           "\npool: true\njobs: 4\nicmp_budget: 2/8\nuser: nobody\n";
  AgentConfig c;
  std::string error;
  ASSERT_TRUE(parse_agent_config(text, &c, &error)) << error;
  EXPECT_EQ(c.name, "vp-1");
  EXPECT_EQ(c.access.servers.size(), 2u);
  EXPECT_NE(c.access.ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(c.access.user, "vp-1");
  EXPECT_EQ(c.access.password, "s3cret");  // without its line end
  EXPECT_EQ(c.access.inbox_prefix, "_INBOX_vp-1");
  EXPECT_TRUE(c.pool);
  EXPECT_EQ(c.jobs, 4);
  EXPECT_FALSE(c.budget.off);
  EXPECT_EQ(c.budget.rate, 2.0);
  EXPECT_EQ(c.budget.burst, 8.0);
  EXPECT_EQ(c.user, "nobody");
}

// Each case is one flaw in otherwise usable text. Expected errors are substrings, many of them
// starting with the "line N: key: value:" that the parser puts in front.
TEST(AgentConfig, RefusesWhatCannotBeUsedNamingTheLine) {
  TempFile token("t0ken\n");
  // A readable token file, so that each case fails for its own flaw only.
  const std::string creds = "credentials:\n  token_file: " + token.path() + "\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"servers: [nats://a:4222]\n" + creds, "name: missing"},
      {"name: pool\nservers: [nats://a:4222]\n" + creds, "line 1: name: pool: "},
      {"name: a.b\nservers: [nats://a:4222]\n" + creds, "line 1: name: a.b: "},
      {"name: a\n" + creds, "servers: missing"},
      {"name: a\nservers: [http://a]\n" + creds, "line 2: servers: http://a: must be"},
      {"name: a\nservers: [nats://a:4222]\n", "credentials: missing"},
      {"name: a\nservers: [nats://a:4222]\ncredentials:\n  user: a\n", "user and password_file go together"},
      {"name: a\nservers: [nats://a:4222]\ncredentials:\n  token_file: /nonexistent/x\n",
       "line 4: token_file: /nonexistent/x: cannot be read"},
      {"name: a\nservers: [nats://a:4222]\ncredentials:\n  token_file: " + token.path() + "\n  nkey: UX\n",
       "nkey: not a user's public nkey"},
      {"name: a\nservers: [nats://a:4222]\n" + creds + "jobs: 0\n", "jobs: 0: must be from 1 to 64"},
      {"name: a\nservers: [nats://a:4222]\n" + creds + "jobs: 2\njobs: 3\n", "jobs: given twice (first on line 5)"},
      {"name: a\nservers: [nats://a:4222]\n" + creds + "pool: maybe\n", "pool: maybe: must be true or false"},
      {"name: a\nservers: [nats://a:4222]\n" + creds + "colour: red\n", "unknown key colour"},
      {"name: a\nservers: [nats://a:4222]\ntls_ca: " + token.path() + "\n" + creds, "no PEM certificate in it"},
  };
  // On an unexpected success, the case's text is printed, which shows which case it was.
  for (const auto& k : cases) {
    AgentConfig c;
    std::string error;
    EXPECT_FALSE(parse_agent_config(k.text, &c, &error)) << k.text;
    EXPECT_NE(error.find(k.error), std::string::npos) << "got: " << error << "\nwanted: " << k.error;
  }
}

TEST(AgentConfig, ACaWantsTls) {
  TempFile token("t\n");
  TempFile ca("-----BEGIN CERTIFICATE-----\n");
  AgentConfig c;
  std::string error;
  EXPECT_FALSE(parse_agent_config("name: a\nservers: nats://a:4222\ntls_ca: " + ca.path() +
                                      "\ncredentials:\n  token_file: " + token.path() + "\n",
                                  &c, &error));
  EXPECT_NE(error.find("tls_ca is given: use tls://"), std::string::npos) << error;
}

// Exact comparison pins down the body's shape: members in the order id, campaign, target, options,
// with no spaces. The id must be CAMPAIGN/SCOPE/TARGET whose campaign and target match the members
// beside it, the campaign must be a valid name, and unknown members are refused.
TEST(WorkItem, RoundTripsAndChecksItsIdentity) {
  WorkItem w{item_id("c1", "vp1", "10.75.0.1"), "c1", "10.75.0.1", {"--trains", "3", "-o"}};
  // As kovrin-queue makes it.
  const std::string json = work_item_json(w.id, w.campaign, w.target, w.options);
  EXPECT_EQ(json, R"({"id":"c1/vp1/10.75.0.1","campaign":"c1","target":"10.75.0.1","options":["--trains","3","-o"]})");
  WorkItem back;
  std::string error;
  ASSERT_TRUE(parse_work_item(json, &back, &error)) << error;
  EXPECT_EQ(back.id, w.id);
  EXPECT_EQ(back.options, w.options);

  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {"[]", "not a JSON object"},
      {"{", "not JSON"},
      {R"({"id":"c1/p/x","campaign":"c1","target":"x"})", "options: missing"},
      {R"({"id":"c1/p/x","campaign":"c1","target":"x","options":[1]})", "every word must be a string"},
      {R"({"id":"c1/p/x","campaign":"c.1","target":"x","options":[]})", "not a name"},
      {R"({"id":"c2/p/x","campaign":"c1","target":"x","options":[]})", "not CAMPAIGN/SCOPE/TARGET"},
      {R"({"id":"c1/p/y","campaign":"c1","target":"x","options":[]})", "not CAMPAIGN/SCOPE/TARGET"},
      {R"({"id":"c1/p/x","campaign":"c1","target":"x","options":[],"extra":1})", "unknown member extra"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(parse_work_item(b.body, &back, &error)) << b.body;
    EXPECT_NE(error.find(b.error), std::string::npos) << b.body << ": " << error;
  }
}

// The plan values come from the item's options, but the budget comes from the agent's IcmpBudget
// argument. The refused cases cover options the agent owns, even abbreviated (--targ=f), other
// forbidden letters, an operand, and an -s value out of range.
TEST(WorkItem, PlansAreKovrinsButTheBudgetIsTheAgents) {
  IcmpBudget budget;
  budget.rate = 3.0;
  budget.burst = 9.0;
  WorkItem w{"c/p/x", "c", "x", {"--trains", "5", "-o", "-c", "-s", "700", "--wait", "full"}};
  ItemPlans plans;
  std::string error;
  ASSERT_TRUE(item_plans(w, budget, &plans, &error)) << error;
  EXPECT_EQ(plans.survey.trains, 5);
  EXPECT_TRUE(plans.values.use_icmp);
  EXPECT_EQ(plans.run.pkt_size, 700);
  EXPECT_EQ(plans.survey.budget.rate, 3.0);
  EXPECT_FALSE(plans.survey.borrow);  // --wait full asks every router

  const struct {
    std::vector<std::string> options;
    const char* error;
  } refused[] = {
      {{"-o"}, "no --trains N"},
      {{"--trains", "3", "--targets", "f"}, "--targets: the agent's own"},
      {{"--trains", "3", "--targ=f"}, "the agent's own"},
      {{"--trains", "3", "--jobs", "4"}, "--jobs: the agent's own"},
      {{"--trains", "3", "--icmp-budget", "off"}, "the agent's own"},
      {{"--trains", "3", "--as-table", "/etc/passwd"}, "the agent's own"},
      {{"--trains", "3", "-d"}, "-i, -p, -d, -t and -v"},
      {{"--trains", "3", "10.0.0.1"}, "not options of a survey"},
      {{"--trains", "3", "-s", "99999999"}, "not options of a survey"},
  };
  for (const auto& r : refused) {
    w.options = r.options;
    EXPECT_FALSE(item_plans(w, budget, &plans, &error)) << r.error;
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
}

TEST(NatsNames, SubjectsAndNames) {
  EXPECT_EQ(work_subject("vp1", "c1"), "kovrin.work.agent.vp1.c1");
  EXPECT_EQ(results_subject("vp1", "c1"), "kovrin.results.vp1.c1");
  EXPECT_EQ(pool_subject("c1"), "kovrin.work.pool.c1");
  EXPECT_TRUE(valid_name("a-B_9"));
  // Refused names: empty, the reserved "pool", a dot (it would add a subject token), the wildcards
  // * and >, a space and a non-ASCII letter; 65 characters is one over the limit.
  for (const char* bad : {"", "pool", "a.b", "a*", "a>", "a b", "é"}) EXPECT_FALSE(valid_name(bad)) << bad;
  EXPECT_FALSE(valid_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace kovrin::agent
