/*
 * Tests the pieces of kovrin-queue that need no server: command-line parsing, the check of survey
 * options passed after --, reading a targets file, building work items, and the collect path that
 * merges result lines. Most tests run a table of cases through one call and report the joined
 * words with any error when a case fails. The collect tests feed results one by one into a single
 * CollectedLines. That accumulator holds the merge state and its counters, and collected_text
 * renders it at the end.
 */
#include "agent/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_read.h"

namespace kovrin::agent {
namespace {

// One row of the parse table: the words after the program name, the expected outcome, and for
// kUsage a text that must appear somewhere in the error message; error is not checked for the
// other outcomes.
struct ArgsCase {
  std::vector<std::string> words;  // after the program's name
  QueueParse outcome;
  const char* error;  // a part of the message, for kUsage
};

// Builds an argv as main receives it: the program name, the words, then a terminating nullptr that
// argc leaves out, so {"setup"} gives argc 2. The words are taken by value, so the pointers from
// data() stay valid for the whole call.
QueueParse parse(std::vector<std::string> words, QueueArgs* args, std::string* error) {
  std::vector<char*> argv{const_cast<char*>("kovrin-queue")};
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return parse_queue_args(static_cast<int>(argv.size()) - 1, argv.data(), args, error);
}

// The cases show global options (-s, credentials) going before the command, survey options going
// after --, and submit needing exactly one of --agents, --all-agents and --pool.
TEST(QueueArgs, Outcomes) {
  const std::vector<ArgsCase> cases = {
      {{"setup"}, QueueParse::kRun, ""},
      {{"-s", "tls://a:4222", "setup", "--agents", "vp1,vp2", "--replicas", "3"}, QueueParse::kRun, ""},
      {{"submit", "--campaign", "c1", "--targets", "t", "--pool", "--", "--trains", "5"}, QueueParse::kRun, ""},
      {{"submit", "--campaign=c1", "--targets=t", "--agents=a", "--", "--trains=5", "-e", "30", "-cf"},
       QueueParse::kRun, ""},
      {{"progress"}, QueueParse::kRun, ""},
      {{"collect", "--campaign", "c1", "-o", "out.jsonl"}, QueueParse::kRun, ""},
      {{"--user", "u", "--password-file", "p", "collect", "--campaign", "c"}, QueueParse::kRun, ""},
      {{"setup", "-h"}, QueueParse::kHelp, ""},
      {{"--version"}, QueueParse::kVersion, ""},
      {{}, QueueParse::kUsage, "no command"},
      {{"purge"}, QueueParse::kUsage, "unknown command purge"},
      {{"setup", "--agents", "vp1,,vp2"}, QueueParse::kUsage, "'' is no name"},
      {{"setup", "--agents", "pool"}, QueueParse::kUsage, "'pool' is no name"},
      {{"setup", "--agents", "a.b"}, QueueParse::kUsage, "'a.b' is no name"},
      {{"setup", "--replicas", "0"}, QueueParse::kUsage, "--replicas 0"},
      {{"setup", "--keep-days", "0"}, QueueParse::kUsage, "--keep-days 0: must be"},
      {{"setup", "--keep-days", "99999999999"}, QueueParse::kUsage, "--keep-days 99999999999: must be"},
      {{"setup", "--campaign", "c"}, QueueParse::kUsage, "unknown option --campaign of setup"},
      {{"setup", "--agents"}, QueueParse::kUsage, "--agents needs a value"},
      {{"collect"}, QueueParse::kUsage, "collect needs --campaign"},
      {{"collect", "--campaign", "c*"}, QueueParse::kUsage, "--campaign c*: is no name"},
      {{"progress", "stray"}, QueueParse::kUsage, "unexpected operand stray"},
      {{"submit", "--campaign", "c", "--targets", "t", "--", "--trains", "2"}, QueueParse::kUsage,
       "one of --agents, --all-agents and --pool"},
      {{"submit", "--campaign", "c", "--targets", "t", "--pool", "--agents", "a", "--", "--trains", "2"},
       QueueParse::kUsage, "one of --agents, --all-agents and --pool"},
      {{"submit", "--campaign", "c", "--targets", "t", "--all-agents", "--pool", "--", "--trains", "2"},
       QueueParse::kUsage, "one of --agents, --all-agents and --pool"},
      {{"submit", "--campaign", "c", "--targets", "t", "--pool"}, QueueParse::kUsage, "after --"},
      {{"submit", "--campaign", "c", "--pool", "--", "--trains", "2"}, QueueParse::kUsage, "--targets"},
      {{"submit", "--campaign", "c", "--targets", "t", "--pool", "--", "--trains", "2", "--jobs", "8"},
       QueueParse::kUsage, "--jobs: the agent's own"},
      {{"--user", "u", "setup"}, QueueParse::kUsage, "--user and --password-file go together"},
      {{"--nkey", "UA", "setup"}, QueueParse::kUsage, "--nkey and --nkey-seed-file go together"},
      {{"--token-file", "t", "--user", "u", "--password-file", "p", "setup"}, QueueParse::kUsage,
       "one kind of credentials"},
      {{"--", "setup"}, QueueParse::kUsage, "-- goes before"},
  };
  // Each case gets a fresh QueueArgs, so values left by an earlier case cannot make a later one
  // pass.
  for (const ArgsCase& c : cases) {
    QueueArgs args;
    std::string error;
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(parse(c.words, &args, &error), c.outcome) << line << ": " << error;
    if (c.outcome == QueueParse::kUsage) {
      // The message is matched by substring, so the table only has to name its telling part.
      EXPECT_NE(error.find(c.error), std::string::npos) << line << ": " << error;
    }
  }
}

TEST(QueueArgs, Values) {
  QueueArgs args;
  std::string error;
  ASSERT_EQ(parse({"-s", "nats://a:1", "-s", "nats://b:2", "--tls-ca", "ca.pem", "submit", "--agents", "b,a,b",
                   "--agents", "c", "--campaign", "c1", "--targets", "t.txt", "--", "--trains", "5", "--agents"},
                  &args, &error),
            QueueParse::kUsage);  // "--agents" after -- is a kovrin word, and not one of kovrin's
  // Resets args so that anything the failed parse filled in cannot leak into the checks on the
  // second parse.
  args = QueueArgs();
  ASSERT_EQ(parse({"-s", "nats://a:1", "-s", "nats://b:2", "--tls-ca", "ca.pem", "submit", "--agents", "b,a,b",
                   "--agents", "c", "--campaign", "c1", "--targets", "t.txt", "--", "--trains", "5", "-e", "40"},
                  &args, &error),
            QueueParse::kRun)
      << error;
  // Repeated -s options accumulate in the order given.
  EXPECT_EQ(args.access.servers, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_EQ(args.access.ca_file, "ca.pem");
  // Repeated --agents options and comma lists merge, and a repeated name keeps its first place:
  // "b,a,b" then "c" gives b, a, c.
  EXPECT_EQ(args.agents, (std::vector<std::string>{"b", "a", "c"}));
  // Everything after -- is kept word for word as the survey options.
  EXPECT_EQ(args.options, (std::vector<std::string>{"--trains", "5", "-e", "40"}));
  EXPECT_EQ(args.campaign, "c1");
  EXPECT_EQ(args.targets_file, "t.txt");

  args = QueueArgs();
  ASSERT_EQ(parse({"setup"}, &args, &error), QueueParse::kRun);
  // With no -s the list holds only kDefaultServer, and replicas defaults to 1.
  EXPECT_EQ(args.access.servers, (std::vector<std::string>{kDefaultServer}));
  EXPECT_EQ(args.replicas, 1);
}

// A null error means the words must be accepted. Otherwise the call must fail with that text in
// its message.
TEST(QueueSurveyOptions, Checks) {
  struct Case {
    std::vector<std::string> words;
    const char* error;  // nullptr: accepted
  };
  // The cases follow getopt_long's rules: long options may be abbreviated while the prefix is
  // unique, short options cluster, and -e takes the next word even when it looks like an option.
  // Options the agent sets itself, options naming destinations, help and version, and any operand
  // are refused.
  const std::vector<Case> cases = {
      {{"--trains", "5"}, nullptr},
      {{"--tr", "5", "--ask-less", "borrow", "-4"}, nullptr},  // abbreviations as getopt_long takes them
      {{"-e30", "-l", "60", "--trains=3", "-cf", "--wait", "full"}, nullptr},
      {{"-ce", "30", "--trains", "1"}, nullptr},  // -e takes the next word
      {{"-e", "--jobs", "--trains", "1"}, nullptr},  // --jobs is -e's value here
      {{}, "need --trains"},
      {{"-e", "30"}, "need --trains"},
      {{"--trains", "0"}, "must be a whole number above 0"},
      {{"--trains", "x"}, "must be a whole number above 0"},
      {{"--trains"}, "needs a value"},
      {{"--trains", "5", "--targets", "f"}, "gives each survey its destination"},
      {{"--trains", "5", "--tar=f"}, "gives each survey its destination"},
      {{"--trains", "5", "--resume", "f"}, "gives each survey its destination"},
      {{"--trains", "5", "--job", "4"}, "the agent's own"},
      {{"--trains", "5", "--j", "4"}, "ambiguous"},  // --jobs or --json
      {{"--trains", "5", "--icmp-budget", "off"}, "the agent's own"},
      {{"--trains", "5", "--ic=1/6"}, "the agent's own"},
      {{"--trains", "5", "--i"}, "ambiguous"},
      {{"--trains", "5", "--t", "3"}, "ambiguous"},
      {{"--trains", "5", "--help"}, "would run no survey"},
      {{"--trains", "5", "-vh"}, "would run no survey"},
      {{"--trains", "5", "--version"}, "would run no survey"},
      {{"--trains", "5", "-q"}, "-q is not an option"},
      {{"--trains", "5", "--json=yes"}, "takes no value"},
      {{"--trains", "5", "10.0.0.1"}, "not an option"},
      {{"--trains", "5", "--", "10.0.0.1"}, "no operand"},
      {{"--trains", "5", "-e"}, "needs a value"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    // ok must be true exactly when the case expects no error.
    const bool ok = check_survey_options(c.words, &error);
    EXPECT_EQ(ok, c.error == nullptr) << line << ": " << error;
    if (c.error != nullptr) {
      EXPECT_NE(error.find(c.error), std::string::npos) << line << ": " << error;
    }
  }
}

TEST(QueueTargets, AsKovrinReadsThem) {
  std::vector<std::string> targets;
  size_t repeated = 0;
  std::string error;
  ASSERT_TRUE(parse_targets("10.0.0.1\n  # a comment\n\n\t10.0.0.2 # the second\r\nhost.example\r\n10.0.0.1\nlast",
                            &targets, &repeated, &error));
  EXPECT_EQ(targets, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "host.example", "last"}));
  EXPECT_EQ(repeated, 1u);

  targets.clear();
  // An empty text is accepted and yields no destinations.
  ASSERT_TRUE(parse_targets("", &targets, &repeated, &error));
  EXPECT_TRUE(targets.empty());

  targets.clear();
  // The error names the line number, here 3 for the 256-character line, and gives its reason.
  EXPECT_FALSE(parse_targets("a\nb\n" + std::string(256, 'x') + "\n", &targets, &repeated, &error));
  EXPECT_EQ(error, "3: a destination of more than 255 characters");
  // A long comment is no long destination, up to the bytes a line may have.
  targets.clear();
  // The 500-byte comment passes but the 1100-byte one fails, so the limit is on the whole line and
  // lies between those sizes. The destination length alone does not decide it.
  EXPECT_TRUE(parse_targets("a # " + std::string(500, 'x') + "\n", &targets, &repeated, &error)) << error;
  EXPECT_FALSE(parse_targets("a # " + std::string(1100, 'x') + "\n", &targets, &repeated, &error));
}

// Two agents and two targets give 4 items, agent by agent in the order the agents were given.
// items[0] is vp2 with the first target, and items[3] is vp1 with the second.
TEST(QueueWorkItems, SubjectsIdsAndBodies) {
  const std::vector<std::string> targets = {"10.0.0.1", "h\xff.example"};
  const std::vector<std::string> options = {"--trains", "5", "-e", "30"};
  // The subject is kovrin.work.agent.<agent>.<campaign> and the id is campaign/agent/target. The
  // id also appears in the JSON body with the campaign, target and options.
  const std::vector<QueuedItem> items = work_items("c1", {"vp2", "vp1"}, false, targets, options);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].subject, "kovrin.work.agent.vp2.c1");
  EXPECT_EQ(items[0].id, "c1/vp2/10.0.0.1");
  EXPECT_EQ(items[0].body,
            R"({"id":"c1/vp2/10.0.0.1","campaign":"c1","target":"10.0.0.1","options":["--trains","5","-e","30"]})");
  EXPECT_EQ(items[3].subject, "kovrin.work.agent.vp1.c1");
  EXPECT_EQ(items[3].id, "c1/vp1/h\xff.example");
  // A byte that is not UTF-8 travels as its escape and reads back as itself.
  common::JsonValue v;
  std::string error;
  ASSERT_TRUE(common::json_parse(items[3].body, v, error)) << error;
  EXPECT_EQ(v.member("target")->text, "h\xff.example");
  EXPECT_EQ(v.member("id")->text, items[3].id);

  // In pool mode the agent list is empty and there is one item per target. It goes to
  // kovrin.work.pool.<campaign>, and its id uses "pool" where the agent name would be.
  const std::vector<QueuedItem> pool = work_items("c1", {}, true, targets, options);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[1].subject, "kovrin.work.pool.c1");
  EXPECT_EQ(pool[1].id, "c1/pool/h\xff.example");
}

// A vantage is read only from exactly four dot-separated parts under kovrin.results with a
// non-empty third part. Any other subject gives an empty string.
TEST(QueueCollect, ResultVantage) {
  EXPECT_EQ(result_vantage("kovrin.results.vp1.c1"), "vp1");
  EXPECT_EQ(result_vantage("kovrin.results.vp1"), "");
  EXPECT_EQ(result_vantage("kovrin.results.vp1.c1.x"), "");
  EXPECT_EQ(result_vantage("kovrin.results..c1"), "");
  EXPECT_EQ(result_vantage("kovrin.work.vp1.c1"), "");
}

// The valid string holds 2-, 3- and 4-byte sequences. Each rejected one breaks a separate UTF-8
// rule.
TEST(QueueCollect, Utf8) {
  EXPECT_TRUE(valid_utf8("plain \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // a surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xe2\x80"));          // cut short
}

// The vantage member is inserted right after the opening brace. Whitespace before the brace is
// dropped, and the rest is kept byte for byte, trailing space included. For "{ }" no comma is
// added because the object has no members.
TEST(QueueCollect, VantageFirstRestAsWritten) {
  EXPECT_EQ(line_with_vantage(R"({"schema":"kovrin-campaign","target":"a"})", "vp1"),
            R"({"vantage":"vp1","schema":"kovrin-campaign","target":"a"})");
  EXPECT_EQ(line_with_vantage(" \t{ \"schema\" : 1 } ", "vp1"), "{\"vantage\":\"vp1\", \"schema\" : 1 } ");
  EXPECT_EQ(line_with_vantage("{ }", "v"), "{\"vantage\":\"v\" }");
}

// extra is spliced in before the closing brace, so it must begin with a comma.
std::string campaign_line(const std::string& target, bool complete, const std::string& extra = "") {
  return R"({"schema":"kovrin-campaign","target":")" + target + R"(","complete":)" +
         (complete ? "true" : "false") + extra + "}";
}

// The merge keeps one line per vantage and target. A complete line beats an incomplete one and a
// later complete line replaces an earlier one. With none complete, the last incomplete line stays
// (vpB's t1 n:2).
TEST(QueueCollect, MergesAsKovrinMergeDoes) {
  CollectedLines c;
  std::string why;
  struct Result {
    const char* vantage;
    std::string payload;
    uint64_t delivery;
  };
  // The delivery numbers feed the redelivered count. The trailing CRLF on vpA's second t2 line is
  // stripped before it is kept.
  const std::vector<Result> results = {
      {"vpB", campaign_line("t2", true, R"(,"n":1)"), 1},
      {"vpA", campaign_line("t1", false, R"(,"n":1)"), 1},
      {"vpA", campaign_line("t2", true, R"(,"n":1)"), 1},
      {"vpA", campaign_line("t1", true, R"(,"n":2)"), 2},   // complete replaces incomplete
      {"vpA", campaign_line("t1", false, R"(,"n":3)"), 3},  // incomplete after complete: passed over
      {"vpA", campaign_line("t2", true, R"(,"n":2)") + "\r\n", 1},  // a later complete one is kept
      {"vpB", campaign_line("t1", false, R"(,"n":1)"), 0},
      {"vpB", campaign_line("t1", false, R"(,"n":2)"), 0},  // the last incomplete one, none complete
      {"vpA", campaign_line("t3", true), 1},
  };
  for (const Result& r : results) EXPECT_TRUE(add_result(c, r.vantage, r.payload, r.delivery, &why)) << why;
  // vpA's lines print before vpB's although vpB's came first. Within a vantage, targets keep their
  // first-seen order, so vpB shows t2 before t1.
  EXPECT_EQ(collected_text(c),
            R"({"vantage":"vpA","schema":"kovrin-campaign","target":"t1","complete":true,"n":2}
{"vantage":"vpA","schema":"kovrin-campaign","target":"t2","complete":true,"n":2}
{"vantage":"vpA","schema":"kovrin-campaign","target":"t3","complete":true}
{"vantage":"vpB","schema":"kovrin-campaign","target":"t2","complete":true,"n":1}
{"vantage":"vpB","schema":"kovrin-campaign","target":"t1","complete":false,"n":2}
)");
  // read counts all 9 results. incomplete counts the 4 incomplete ones read, whether kept or not.
  // redelivered counts the 2 with delivery above 1, so deliveries 0 and 1 do not count.
  EXPECT_EQ(c.read, 9u);
  EXPECT_EQ(c.kept.size(), 5u);
  EXPECT_EQ(c.incomplete, 4u);
  EXPECT_EQ(c.redelivered, 2u);
  EXPECT_EQ(c.unreadable, 0u);
}

// Each payload must be refused with a reason, and an empty vantage is refused too. NaN counts as
// not JSON, and a payload that already has a vantage member is refused.
TEST(QueueCollect, PassesOverWhatIsNoCampaignLine) {
  struct Case {
    const char* vantage;
    std::string payload;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"vp1", "", "an empty line"},
      {"vp1", "   ", "an empty line"},
      {"vp1", "{\"schema\":", "not a whole JSON line"},
      {"vp1", "[1,2]", "not a JSON object"},
      {"vp1", R"({"schema":"kovrin-survey","target":"a"})", "not a campaign line"},
      {"vp1", R"({"schema":"kovrin-campaign","target":7})", "without its target"},
      {"vp1", R"({"schema":"kovrin-campaign","target":"a","x":NaN})", "not a whole JSON line"},
      {"vp1", R"({"vantage":"vp9","schema":"kovrin-campaign","target":"a"})", "vantage member of its own"},
      {"vp1", "{\"schema\":\"kovrin-campaign\",\"target\":\"a\"}\n{}", "more than one line"},
      {"vp1", "{\"schema\":\"kovrin-campaign\",\"target\":\"\xff\"}", "not UTF-8"},
      {"", campaign_line("a", true), "is no name"},
  };
  CollectedLines c;
  for (const Case& k : cases) {
    std::string why;
    EXPECT_FALSE(add_result(c, k.vantage, k.payload, 1, &why)) << k.payload;
    EXPECT_NE(why.find(k.why), std::string::npos) << k.payload << ": " << why;
  }
  // All cases share one CollectedLines, so unreadable must equal the number of cases and nothing
  // may be kept.
  EXPECT_EQ(c.unreadable, cases.size());
  EXPECT_EQ(collected_text(c), "");
}

}  // namespace
}  // namespace kovrin::agent
