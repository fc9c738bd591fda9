// kovrin-queue: sets up the streams and consumers the agents work from,
// submits campaigns, shows their progress and collects their results (see
// queue.h for the command line and nats_link.h for the names).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/nats_link.h"
#include "agent/queue.h"
#include "common/exit_status.h"

namespace kovrin::agent {
namespace {

using common::kExitFailure;
using common::kExitOk;
using common::kExitUsage;

// How long the command waits for a reply of the server, and for the next
// result while collecting.
constexpr int64_t kRequestWaitMs = 10000;

// Every diagnostic goes to standard error as the program's name, a colon, the formatted words and
// a newline; the format attribute lets the compiler check each call's arguments against its format
// as it does for printf.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  std::fprintf(stderr, "%s: ", kQueueProgram);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// JetStream configurations take durations in nanoseconds; the cast truncates toward zero. For
// example, 30 days is 2,592,000 s, which gives 2.592e15 ns, and even kMaxKeepDays, 3650 days,
// gives about 3.15e17, well inside int64_t.
int64_t nanoseconds(double seconds) { return static_cast<int64_t>(seconds * 1e9); }

// A failed JetStream request as one line: the library's words and the
// server's error code when it gave one.
std::string js_error(natsStatus s, jsErrCode code) {
  // A code of 0 means the server gave none, so only the library's words are returned; otherwise
  // the number is appended in parentheses.
  std::string text = nats_error(s);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

// A whole file's bytes.
bool read_file(const std::string& path, std::string* text) {
  // Binary mode keeps the bytes as stored; the caller's string is appended to, not cleared, so
  // callers pass an empty one.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    say("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) say("%s: read error", path.c_str());
  return !failed;
}

// The first line of a secret's file, without its line end.
bool read_secret(const std::string& path, std::string* secret) {
  std::string text;
  if (!read_file(path, &text)) return false;
  *secret = text.substr(0, text.find('\n'));
  if (!secret->empty() && secret->back() == '\r') secret->pop_back();
  // An empty first line is refused even when later lines hold something, since only the first line
  // is ever used.
  if (secret->empty()) {
    say("%s: empty", path.c_str());
    return false;
  }
  return true;
}

// Whether the stream exists; a line on standard error when it does not or
// the server cannot say.
bool stream_there(jsCtx* js, const char* stream) {
  // Only existence matters, so the info is freed at once; NATS_NOT_FOUND gets the hint to run
  // setup, any other failure the server's words.
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js, stream, nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return true;
  }
  if (s == NATS_NOT_FOUND) {
    say("no stream %s on the server: run kovrin-queue setup first", stream);
  } else {
    say("stream %s: %s", stream, js_error(s, code).c_str());
  }
  return false;
}

// ---- setup

bool same_stream(const jsStreamConfig& have, const jsStreamConfig& want) {
  // Compares only what stream_config and run_setup set: the subjects in order, retention, storage,
  // replicas, duplicate window and maximum age. A stream that differs only in other settings
  // counts as unchanged.
  if (have.SubjectsLen != want.SubjectsLen) return false;
  for (int i = 0; i < want.SubjectsLen; ++i) {
    if (std::strcmp(have.Subjects[i], want.Subjects[i]) != 0) return false;
  }
  return have.Retention == want.Retention && have.Storage == want.Storage && have.Replicas == want.Replicas &&
         have.Duplicates == want.Duplicates && have.MaxAge == want.MaxAge;
}

// Creates the stream, or updates it where it differs from `want` in what
// this command sets.  Prints what it did on standard output.
bool ensure_stream(jsCtx* js, jsStreamConfig& want) {
  // Three outcomes: absent is created, equal in what this command sets is left alone, different is
  // updated with the whole of `want`. Any other lookup failure falls to the error below, so the
  // empty `done` is never printed.
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, want.Name, nullptr, &code);
  const char* done;
  if (s == NATS_NOT_FOUND) {
    s = js_AddStream(&si, js, &want, nullptr, &code);
    done = "created";
  } else if (s == NATS_OK && same_stream(*si->Config, want)) {
    done = "as it was";
  } else if (s == NATS_OK) {
    // The old info is freed before the update writes new info into si; setting it to null keeps
    // the destroy below from freeing it a second time should the update fail without writing si.
    jsStreamInfo_Destroy(si);
    si = nullptr;
    s = js_UpdateStream(&si, js, &want, nullptr, &code);
    done = "updated";
  } else {
    done = "";
  }
  jsStreamInfo_Destroy(si);
  if (s != NATS_OK) {
    say("stream %s: %s", want.Name, js_error(s, code).c_str());
    return false;
  }
  std::printf("stream %s: %s\n", want.Name, done);
  return true;
}

// FilterSubject is checked for null before strcmp; a consumer with a DeliverSubject is a push
// consumer and counts as different, so it is updated toward the pull configuration wanted here.
bool same_consumer(const jsConsumerConfig& have, const jsConsumerConfig& want) {
  return have.FilterSubject != nullptr && std::strcmp(have.FilterSubject, want.FilterSubject) == 0 &&
         have.AckPolicy == want.AckPolicy && have.AckWait == want.AckWait && have.MaxDeliver == want.MaxDeliver &&
         have.MaxAckPending == want.MaxAckPending && have.DeliverPolicy == want.DeliverPolicy &&
         have.DeliverSubject == nullptr;
}

// A durable pull consumer of the work stream: explicit acks, handed out
// again after kAckWaitSec without a word, as often as it takes.
bool ensure_consumer(jsCtx* js, const std::string& name, const std::string& filter) {
  // The config points into `name` and `filter`, which outlive every call below that reads it.
  jsConsumerConfig want;
  jsConsumerConfig_Init(&want);
  want.Durable = name.c_str();
  want.FilterSubject = filter.c_str();
  want.AckPolicy = js_AckExplicit;
  want.AckWait = nanoseconds(kAckWaitSec);
  // -1 puts no limit on deliveries, so an item whose agent never acknowledges it goes out again
  // after each AckWait.
  want.MaxDeliver = -1;
  want.MaxAckPending = kMaxAckPending;
  want.DeliverPolicy = js_DeliverAll;
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  // Same create, keep or update pattern as ensure_stream, keyed by the durable name on the work
  // stream.
  natsStatus s = js_GetConsumerInfo(&ci, js, kWorkStream, name.c_str(), nullptr, &code);
  const char* done;
  if (s == NATS_NOT_FOUND) {
    s = js_AddConsumer(&ci, js, kWorkStream, &want, nullptr, &code);
    done = "created";
  } else if (s == NATS_OK && same_consumer(*ci->Config, want)) {
    done = "as it was";
  } else if (s == NATS_OK) {
    // Freed and nulled before the update for the same reason as in ensure_stream.
    jsConsumerInfo_Destroy(ci);
    ci = nullptr;
    s = js_UpdateConsumer(&ci, js, kWorkStream, &want, nullptr, &code);
    done = "updated";
  } else {
    done = "";
  }
  jsConsumerInfo_Destroy(ci);
  if (s != NATS_OK) {
    say("consumer %s: %s", name.c_str(), js_error(s, code).c_str());
    return false;
  }
  std::printf("consumer %s: %s\n", name.c_str(), done);
  return true;
}

// A stream of file storage over the subjects under `subjects` (one
// pattern, kept by the caller), on `replicas` servers; a message id seen
// again within the duplicate window is stored once.
jsStreamConfig stream_config(const char* name, const char** subjects, jsRetentionPolicy retention, int replicas) {
  // Only the pointer to `subjects` is stored, so the caller's array must live as long as the
  // config is used; SubjectsLen is fixed at one pattern.
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name;
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Retention = retention;
  config.Storage = js_FileStorage;
  config.Replicas = replicas;
  config.Duplicates = nanoseconds(kDedupWindowSec);
  return config;
}

// Streams come before consumers because every consumer belongs to the work stream; the pool
// consumer is always ensured, agent consumers only for the names given with --agents.
int run_setup(jsCtx* js, const QueueArgs& args) {
  // A campaign submitted again within the duplicate window queues nothing new.
  const char* work_subjects[] = {"kovrin.work.>"};
  // Work-queue retention removes a work item once a consumer acknowledges it, so the work stream
  // holds only unfinished items.
  jsStreamConfig work = stream_config(kWorkStream, work_subjects, js_WorkQueuePolicy, args.replicas);
  const char* result_subjects[] = {"kovrin.results.>"};
  // Limits retention keeps results until MaxAge passes, so a campaign can be collected more than
  // once.
  jsStreamConfig results = stream_config(kResultsStream, result_subjects, js_LimitsPolicy, args.replicas);
  // The product is taken in double so no int overflow can occur; 30 days gives 2,592,000 s.
  results.MaxAge = nanoseconds(args.keep_days * 24 * 3600.0);

  // Short-circuit: the results stream is left untouched when the work stream cannot be ensured.
  if (!ensure_stream(js, work) || !ensure_stream(js, results)) return kExitFailure;
  if (!ensure_consumer(js, kPoolConsumer, kPoolSubjects)) return kExitFailure;
  for (const std::string& agent : args.agents) {
    if (!ensure_consumer(js, agent_consumer(agent), agent_work_subjects(agent))) return kExitFailure;
  }
  return kExitOk;
}

// ---- submit

int run_submit(jsCtx* js, const QueueArgs& args) {
  std::string text;
  // A parse error is reported as FILE:LINE: ... because parse_targets puts the line first in its
  // message.
  if (!read_file(args.targets_file, &text)) return kExitFailure;
  std::vector<std::string> targets;
  size_t repeated = 0;
  std::string error;
  if (!parse_targets(text, &targets, &repeated, &error)) {
    say("%s:%s", args.targets_file.c_str(), error.c_str());
    return kExitFailure;
  }
  if (targets.empty()) {
    say("%s: no destinations", args.targets_file.c_str());
    return kExitFailure;
  }

  // The stream is checked before the consumers so that a server never set up gets the setup hint,
  // not a consumer error.
  if (!stream_there(js, kWorkStream)) return kExitFailure;
  std::vector<std::string> every;
  if (args.all_agents) {
    // Every agent that setup made a consumer for, in name order.
    jsConsumerNamesList* list = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_ConsumerNames(&list, js, kWorkStream, nullptr, &code);
    // NATS_NOT_FOUND is taken as an empty list, which ends in the "no agents" message below.
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      say("consumers of %s: %s", kWorkStream, js_error(s, code).c_str());
      return kExitFailure;
    }
    for (int i = 0; list != nullptr && i < list->Count; ++i) {
      const std::string name = list->List[i];
      // Only consumers named "agent-" plus a valid name count; substr(6) strips the six-character
      // prefix, and the pool consumer and any others are skipped.
      if (name.rfind("agent-", 0) == 0 && valid_name(name.substr(6))) every.push_back(name.substr(6));
    }
    jsConsumerNamesList_Destroy(list);
    // Sorted here because the server's listing order is not the name order the items are built in.
    std::sort(every.begin(), every.end());
    if (every.empty()) {
      say("no agents set up on stream %s: run kovrin-queue setup --agents A,B,... first", kWorkStream);
      return kExitFailure;
    }
  }
  const std::vector<std::string>& agents = args.all_agents ? every : args.agents;
  // Items for an agent without its consumer would wait unseen: refuse.
  const std::vector<std::string> consumers =
      args.pool ? std::vector<std::string>{kPoolConsumer} : std::vector<std::string>{};
  std::vector<std::string> names = consumers;
  for (const std::string& agent : agents) names.push_back(agent_consumer(agent));
  // Every consumer is checked before anything is published, so a missing one leaves the stream
  // without any item of this submission.
  for (const std::string& name : names) {
    jsConsumerInfo* ci = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&ci, js, kWorkStream, name.c_str(), nullptr, &code);
    jsConsumerInfo_Destroy(ci);
    if (s == NATS_NOT_FOUND) {
      // Strips the "agent-" prefix again so the hint names the agent as --agents takes it.
      const std::string fix = name == kPoolConsumer ? "setup" : "setup --agents " + name.substr(6);
      say("no consumer %s on stream %s: run kovrin-queue %s first", name.c_str(), kWorkStream, fix.c_str());
      return kExitFailure;
    }
    if (s != NATS_OK) {
      say("consumer %s: %s", name.c_str(), js_error(s, code).c_str());
      return kExitFailure;
    }
  }

  // For example, 3 destinations to 2 agents give 6 items; with the pool, 3.
  const std::vector<QueuedItem> items = work_items(args.campaign, agents, args.pool, targets, args.options);
  uint64_t published = 0;
  uint64_t duplicates = 0;
  for (const QueuedItem& item : items) {
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, item.subject.c_str(), nullptr, item.body.data(),
                                  static_cast<int>(item.body.size()));
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = item.id.c_str();
    // MsgId lets the server drop an item it already holds within the duplicate window, and
    // ExpectStream makes it refuse a subject stored in any stream other than the work stream.
    po.ExpectStream = kWorkStream;
    po.MaxWait = kRequestWaitMs;
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    // Publishing is tried only when the message was created; either failure stops the loop, and
    // the items published so far stay queued.
    if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, &po, &code);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      say("%s: %s", item.id.c_str(), js_error(s, code).c_str());
      say("campaign %s: %" PRIu64 " of %zu items published before the failure; submitting again queues the rest",
          args.campaign.c_str(), published, items.size());
      return kExitFailure;
    }
    ++published;
    // Duplicate is set when the server already held this id, so a resubmission within the window
    // counts all 6 items of the example as dropped.
    if (ack->Duplicate) ++duplicates;
    jsPubAck_Destroy(ack);
  }
  const std::string to = args.pool ? std::string("the pool")
                                   : std::to_string(agents.size()) + (agents.size() == 1 ? " agent" : " agents");
  std::printf("campaign %s: %" PRIu64 " items published (%zu destinations to %s), %" PRIu64
              " of them dropped by the server as queued before",
              args.campaign.c_str(), published, targets.size(), to.c_str(), duplicates);
  if (repeated > 0) std::printf("; %zu lines of %s named a destination again", repeated, args.targets_file.c_str());
  std::printf("\n");
  return kExitOk;
}

// ---- progress

// The message counts of a stream's subjects that match filter.
bool subject_counts(jsCtx* js, const char* stream, const char* filter, std::map<std::string, uint64_t>* counts) {
  // The subjects filter asks the server for per-subject message counts, which arrive in
  // State.Subjects; it is null when no subject matches.
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Info.SubjectsFilter = filter;
  o.Wait = kRequestWaitMs;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js, stream, &o, &code);
  if (s != NATS_OK) {
    if (s == NATS_NOT_FOUND) {
      say("no stream %s on the server: run kovrin-queue setup first", stream);
    } else {
      say("stream %s: %s", stream, js_error(s, code).c_str());
    }
    return false;
  }
  if (si->State.Subjects != nullptr) {
    for (int i = 0; i < si->State.Subjects->Count; ++i) {
      (*counts)[si->State.Subjects->List[i].Subject] += si->State.Subjects->List[i].Msgs;
    }
  }
  jsStreamInfo_Destroy(si);
  return true;
}

// The tokens of a subject.
std::vector<std::string> tokens(const std::string& subject) {
  // Splits at every dot and keeps empty tokens: "kovrin.work.pool.C" gives four tokens, "a..b"
  // gives "a", "" and "b", and an empty subject gives one empty token, so the result is never
  // empty.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = subject.find('.', start);
    out.push_back(subject.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// WAITING counts the items still stored under an agent's or the pool's subjects; OUT and
// REDELIVERED stay -1, shown as "-", when no consumer is found.
struct ProgressRow {
  uint64_t waiting = 0;
  int64_t out = -1;  // -1: no consumer
  int64_t redelivered = -1;
  int64_t done = 0;  // -1: not counted (the pool's results are its agents')
};

int run_progress(jsCtx* js, const QueueArgs& args) {
  std::map<std::string, uint64_t> work;
  std::map<std::string, uint64_t> results;
  if (!subject_counts(js, kWorkStream, "kovrin.work.>", &work) ||
      !subject_counts(js, kResultsStream, "kovrin.results.>", &results)) {
    return kExitFailure;
  }
  // An empty --campaign matches every subject; tokens never returns an empty vector, so back() is
  // always valid.
  const auto of_campaign = [&args](const std::vector<std::string>& t) {
    return args.campaign.empty() || t.back() == args.campaign;
  };
  std::map<std::string, ProgressRow> agents;
  ProgressRow pool;
  pool.done = -1;
  bool pool_seen = false;
  for (const auto& [subject, count] : work) {
    const std::vector<std::string> t = tokens(subject);
    if (!of_campaign(t)) continue;
    // kovrin.work.agent.A.C has five tokens with the agent at index 3; the pool subject
    // kovrin.work.pool.C has four.
    if (t.size() == 5 && t[2] == "agent") agents[t[3]].waiting += count;
    if (t.size() == 4 && t[2] == "pool") {
      pool.waiting += count;
      pool_seen = true;
    }
  }
  for (const auto& [subject, count] : results) {
    const std::vector<std::string> t = tokens(subject);
    // A result subject kovrin.results.A.C names the agent at index 2; results of pool items count
    // under the agent that ran them, which is why the pool's DONE stays -1.
    if (t.size() == 4 && of_campaign(t)) agents[t[2]].done += static_cast<int64_t>(count);
  }
  jsConsumerNamesList* names = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_ConsumerNames(&names, js, kWorkStream, nullptr, &code);
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    say("consumers of %s: %s", kWorkStream, js_error(s, code).c_str());
    return kExitFailure;
  }
  // OUT and REDELIVERED come from the whole consumer, not only the chosen campaign, and an agent
  // with a consumer gets a row even with nothing of this campaign.
  for (int i = 0; names != nullptr && i < names->Count; ++i) {
    const std::string name = names->List[i];
    ProgressRow* row = nullptr;
    if (name == kPoolConsumer) {
      row = &pool;
      pool_seen = true;
    } else if (name.rfind("agent-", 0) == 0) {
      row = &agents[name.substr(6)];
    } else {
      continue;
    }
    jsConsumerInfo* ci = nullptr;
    s = js_GetConsumerInfo(&ci, js, kWorkStream, name.c_str(), nullptr, &code);
    if (s != NATS_OK) {
      // The name list is freed before the early return as well as after the loop.
      jsConsumerNamesList_Destroy(names);
      say("consumer %s: %s", name.c_str(), js_error(s, code).c_str());
      return kExitFailure;
    }
    row->out = ci->NumAckPending;
    row->redelivered = ci->NumRedelivered;
    jsConsumerInfo_Destroy(ci);
  }
  jsConsumerNamesList_Destroy(names);

  const auto number = [](int64_t v) { return v < 0 ? std::string("-") : std::to_string(v); };
  std::printf("%-24s %10s %10s %12s %10s\n", "AGENT", "WAITING", "OUT", "REDELIVERED", "DONE");
  const auto row = [&number](const std::string& name, const ProgressRow& r) {
    std::printf("%-24s %10" PRIu64 " %10s %12s %10s\n", name.c_str(), r.waiting, number(r.out).c_str(),
                number(r.redelivered).c_str(), number(r.done).c_str());
  };
  // The map yields agents in name order; the pool row comes last and only when the pool had items
  // or its consumer exists.
  for (const auto& [name, r] : agents) row(name, r);
  if (pool_seen) row("(pool)", pool);
  return kExitOk;
}

// ---- collect

// Writes text to path through a temporary file beside it, renamed over it
// when whole: a failure leaves the old file as it was.
bool replace_file(const std::string& path, const std::string& text) {
  // The temporary sits beside the target so the rename stays on one file system and replaces the
  // file in one step.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    say("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // umask can be read only by setting it, so it is restored at once; mkstemp creates the file as
  // 0600, and fchmod gives the mode an ordinary create would, 0644 under a umask of 022.
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    // An interrupted write is retried; a write of 0 bytes counts as failure so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    at += static_cast<size_t>(n);
  }
  // fsync puts the data on disk before the rename makes the name point at it.
  if (ok) ok = fsync(fd) == 0;
  // errno is saved before close and rename can overwrite it, so the message names the first
  // failure.
  const int error = errno;
  if (close(fd) != 0 && ok) ok = false;
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    say("%s: %s", path.c_str(), std::strerror(error != 0 ? error : errno));
    // On any failure the temporary is removed and the old file keeps its content.
    unlink(temporary.c_str());
  }
  return ok;
}

int run_collect(jsCtx* js, const QueueArgs& args) {
  // The single-token wildcard matches one subject per agent for this campaign.
  const std::string filter = "kovrin.results.*." + args.campaign;
  // What is stored now is what this collection reads: results published
  // while it reads wait for the next one.
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Info.SubjectsFilter = filter.c_str();
  o.Wait = kRequestWaitMs;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, kResultsStream, &o, &code);
  if (s != NATS_OK) {
    if (s == NATS_NOT_FOUND) {
      say("no stream %s on the server: run kovrin-queue setup first", kResultsStream);
    } else {
      say("stream %s: %s", kResultsStream, js_error(s, code).c_str());
    }
    return kExitFailure;
  }
  // LastSeq is the last sequence of the whole stream at this moment; reading stops there, and
  // stored is how many of this campaign's results exist, for the progress message and to skip
  // reading when there are none.
  const uint64_t last = si->State.LastSeq;
  uint64_t stored = 0;
  if (si->State.Subjects != nullptr) {
    for (int i = 0; i < si->State.Subjects->Count; ++i) stored += si->State.Subjects->List[i].Msgs;
  }
  jsStreamInfo_Destroy(si);

  CollectedLines lines;
  // With nothing stored, no subscription is made and an empty file or output is still written.
  if (stored > 0) {
    // An ordered consumer: the stream's messages in their order, pushed
    // with flow control, nothing to acknowledge, nothing left on the server.
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = kResultsStream;
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverAll;
    natsSubscription* sub = nullptr;
    // The same options `o` supply the request wait for creating the subscription.
    s = js_SubscribeSync(&sub, js, filter.c_str(), &o, &so, &code);
    if (s != NATS_OK) {
      say("reading %s: %s", filter.c_str(), js_error(s, code).c_str());
      return kExitFailure;
    }
    // Without pending limits the library does not drop messages as a slow consumer while a large
    // campaign streams in.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    for (bool more = true; more;) {
      natsMsg* msg = nullptr;
      // Each message is awaited for at most kRequestWaitMs; a timeout fails the whole collection
      // with the count read so far.
      s = natsSubscription_NextMsg(&msg, sub, kRequestWaitMs);
      if (s != NATS_OK) {
        say("reading %s: %s (%" PRIu64 " of %" PRIu64 " results read)", filter.c_str(), nats_error(s).c_str(),
            lines.read, stored);
        natsSubscription_Destroy(sub);
        return kExitFailure;
      }
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) {
        natsMsg_Destroy(msg);
        continue;
      }
      const uint64_t seq = meta->Sequence.Stream;
      // Reading ends after the message at `last` or when the server reports none pending: with
      // last = 100, message 100 is taken and ends the loop, while a message 101 published
      // meanwhile is dropped by the break below.
      more = seq < last && meta->NumPending > 0;
      jsMsgMetaData_Destroy(meta);
      if (seq > last) {
        natsMsg_Destroy(msg);
        break;
      }
      const char* delivery_text = nullptr;
      uint64_t delivery = 0;
      // The delivery number is parsed as decimal; an absent header gives 0, and strtoull gives 0
      // for text that is not a number.
      if (natsMsgHeader_Get(msg, kDeliveryHeader, &delivery_text) == NATS_OK && delivery_text != nullptr) {
        delivery = std::strtoull(delivery_text, nullptr, 10);
      }
      const std::string subject = natsMsg_GetSubject(msg);
      const std::string_view payload(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      std::string why;
      // result_vantage returns "" for a subject not of the results form, and add_result then
      // decides whether the payload is passed over.
      if (!add_result(lines, result_vantage(subject), payload, delivery, &why)) {
        say("%s #%" PRIu64 ": %s, passed over", subject.c_str(), seq, why.c_str());
      }
      natsMsg_Destroy(msg);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }

  const std::string text = collected_text(lines);
  if (!args.output.empty()) {
    if (!replace_file(args.output, text)) return kExitFailure;
  } else {
    // The merged file goes to standard output; finish_output's result tells whether writing it
    // succeeded.
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (common::finish_output(kQueueProgram, kExitOk) != kExitOk) return kExitFailure;
  }
  uint64_t complete = 0;
  for (const auto& [key, kept] : lines.kept) complete += kept.complete ? 1 : 0;
  // Each result read is unreadable, kept or dropped: 10 read, 1 unreadable and 7 kept give 2
  // dropped.
  const uint64_t dropped = lines.read - lines.unreadable - lines.kept.size();
  // The summary goes to standard error so that standard output carries only the merged lines.
  say("campaign %s: %" PRIu64 " results read; %zu lines for %zu vantage points, %" PRIu64
      " of them complete; %" PRIu64 " dropped for another line of the same destination, %" PRIu64
      " incomplete, %" PRIu64 " not campaign lines, %" PRIu64 " from a delivery after the first",
      args.campaign.c_str(), lines.read, lines.kept.size(), lines.order.size(), complete, dropped,
      lines.incomplete, lines.unreadable, lines.redelivered);
  return kExitOk;
}

int run(QueueArgs& args) {
  // Secrets are read before connecting so a missing file fails without contacting the server; the
  // nkey seed file is only checked for readability here.
  if (!args.password_file.empty() && !read_secret(args.password_file, &args.access.password)) return kExitFailure;
  if (!args.token_file.empty() && !read_secret(args.token_file, &args.access.token)) return kExitFailure;
  if (!args.access.nkey_seed_file.empty() && access(args.access.nkey_seed_file.c_str(), R_OK) != 0) {
    say("%s: %s", args.access.nkey_seed_file.c_str(), std::strerror(errno));
    return kExitFailure;
  }
  std::string error;
  natsConnection* nc = connect(args.access, kQueueProgram, &error);
  if (nc == nullptr) {
    say("cannot connect to %s: %s", args.access.servers.front().c_str(), error.c_str());
    return kExitFailure;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kRequestWaitMs;
  jsCtx* js = nullptr;
  int status = kExitFailure;
  // No detail is available from this call, so a generic NATS_ERR text is reported.
  if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
    say("JetStream: %s", nats_error(NATS_ERR).c_str());
  } else {
    switch (args.command) {
      case QueueCommand::kSetup: status = run_setup(js, args); break;
      case QueueCommand::kSubmit: status = run_submit(js, args); break;
      case QueueCommand::kProgress: status = run_progress(js, args); break;
      case QueueCommand::kCollect: status = run_collect(js, args); break;
    }
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  // The command's status passes through finish_output, the same call collect uses to learn whether
  // standard output was written.
  return common::finish_output(kQueueProgram, status);
}

}  // namespace
}  // namespace kovrin::agent

int main(int argc, char** argv) {
  using namespace kovrin::agent;
  QueueArgs args;
  std::string error;
  // Help and version print to standard output and exit 0; a wrong command line prints its reason
  // and a hint on standard error and exits with kExitUsage; only kRun goes on to connect.
  switch (parse_queue_args(argc, argv, &args, &error)) {
    case QueueParse::kHelp:
      std::fputs(queue_usage(), stdout);
      return common::finish_output(kQueueProgram, common::kExitOk);
    case QueueParse::kVersion:
      common::print_version(kQueueProgram);
      return common::finish_output(kQueueProgram, common::kExitOk);
    case QueueParse::kUsage:
      std::fprintf(stderr, "%s: %s\n", kQueueProgram, error.c_str());
      std::fprintf(stderr, "Try '%s -h' for more information.\n", kQueueProgram);
      return common::kExitUsage;
    case QueueParse::kRun: break;
  }
  return run(args);
}
