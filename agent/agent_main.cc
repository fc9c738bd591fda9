// kovrin-agent: runs the surveys a controller hands out over NATS
// JetStream and streams their lines back.
//
//   kovrin-agent [--config FILE] [--check-config] [--version]
//
// The agent connects out to the servers of its configuration (it accepts
// no connection), takes work items from its own durable consumer and, in
// the shared pool, from the pool's, runs each through the prober's
// campaign engine (its window, its routers' reply budget, its line) and
// publishes the destination's campaign line to its results subject with
// the item's id as the message id, so that a line published twice is
// stored once; only then does it acknowledge the item.  While it runs an
// item it tells the server every kProgressSec that it is still at work,
// so that the item is not handed out again; a stop (SIGINT, SIGTERM)
// gives back at once every item it has not finished, so that another
// agent, or its own restart, takes it.  The server keeps an item that
// was not acknowledged (an agent killed, its network cut) and hands it
// out again when its ack wait has passed.
//
// An item whose survey found nothing for now (no train worked, a name
// lookup that failed for now) is given back to be tried again later, at
// most kIncompleteTries deliveries; the last one publishes its line as it
// is ("complete": false).  An item that is no work item, or whose options
// the agent may not run, is refused for good (terminated) with a line on
// standard error.
//
// The raw sockets are opened, and privilege given up for good, before any
// word is said to a server; the configuration's secrets are read before
// that and held in memory for every reconnection.
//
// Exit statuses: 0 stopped by a signal; 1 a server that cannot be
// reached or that refuses the agent (its credentials, a consumer it may
// not use), a failure; 2 a configuration that cannot be used.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_config.h"
#include "agent/agent_feed.h"
#include "agent/nats_link.h"
#include "agent/work_item.h"
#include "common/exit_status.h"
#include "exporter/service_config.h"
#include "prober/base/base.h"
#include "prober/platform/net.h"
#include "prober/run/clock.h"
#include "prober/run/prober.h"
#include "prober/run/sockets.h"
#include "prober/survey/pacer.h"
#include "prober/survey/scheduler.h"

namespace kovrin::agent {
namespace {

constexpr const char* kDefaultConfig = "/etc/kovrin/agent.yml";
constexpr const char* kProgram = "kovrin-agent";
constexpr int kExitConfig = 2;
// How often an item held is said to be still at work on.
constexpr double kProgressSec = kAckWaitSec / 3;
// Deliveries of an item whose survey found nothing for now before its
// line is published as it is.
constexpr uint64_t kIncompleteTries = 3;
// The wait before an item given back for now is handed out again.
constexpr int64_t kIncompleteDelayMs = 30000;
// How long a stopping agent keeps trying to answer what it has finished.
constexpr double kStopAnswerSec = 5.0;
constexpr int64_t kFetchWaitMs = 500;
constexpr int64_t kPublishWaitMs = 5000;
// Acknowledgements of a stored line tried before the item is left to the
// server (about half a second apart).
constexpr int kAckTries = 20;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: kovrin-agent [--config FILE] [--check-config]\n"
               "  --config FILE    the configuration (YAML; default %s)\n"
               "  --check-config   read the configuration, say whether it is good, exit\n"
               "  --version        the version\n",
               kDefaultConfig);
}

// One line of the agent's log on standard error.
void say(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  std::fflush(stderr);
}

// The four probers, opened with privilege, which is then given up for
// good.  IPv6 sockets that cannot be opened fail only IPv6 destinations.
std::array<std::unique_ptr<Prober>, kProberKinds> open_probers(const std::optional<net::ServeAs>& as) {
  std::array<std::unique_ptr<Prober>, kProberKinds> probers;
  if (const char* call = net::resume_privilege()) fatal(call);
  for (int kind = 0; kind < kProberKinds; ++kind) {
    probers[kind] = make_prober();
    init_sockets(*probers[kind], (kind & 1) != 0, false);
    init_sockets6(*probers[kind], false, false);
  }
  if (const char* call = net::drop_privilege_for_good(as ? &*as : nullptr)) {
    const int error = errno;
    std::fprintf(stderr, "%s: could not give up privilege: %s: %s\n", kProgram, call, std::strerror(error));
    std::exit(kExitFailure);
  }
  for (int kind = 0; kind < kProberKinds; ++kind) init_identity(*probers[kind], (kind & 2) != 0);
  return probers;
}

// The part of a subject after its n-th dot.
std::string subject_token(const char* subject, int n) {
  std::string s = subject != nullptr ? subject : "";
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = s.find('.', at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  return s.substr(at, s.find('.', at) - at);
}

// The NATS side: takes items, answers them, keeps them from being handed
// out again while they run.  Runs on a thread of its own.
class Link {
 public:
  Link(const AgentConfig& config, natsConnection* nc, jsCtx* js, std::vector<natsSubscription*> subs,
       Exchange& exchange)
      : config_(config), nc_(nc), js_(js), subs_(std::move(subs)), exchange_(exchange),
        crash_after_publish_(std::getenv("KOVRIN_AGENT_TEST_CRASH_AFTER_PUBLISH") != nullptr) {}

  // Until the runner is done and what it finished is answered.
  void run();
  void runner_done() { runner_done_ = true; }
  bool failed() const { return failed_; }

 private:
  struct Held {
    natsMsg* msg = nullptr;
    std::string id;
    uint64_t delivery = 0;
    double said = 0.0;  // monotonic: when the server last heard of it
  };

  void fetch();
  void take(natsMsg* msg, bool pool);
  // True when the outcome is answered (published and acknowledged, or given back).
  bool answer(const ItemOutcome& o);
  void keep_alive(double now);
  void fail(const std::string& what) {
    say(what);
    failed_ = true;
    kill(getpid(), SIGTERM);
  }
  void forget(uint64_t handle) {
    auto it = held_.find(handle);
    if (it == held_.end()) return;
    by_id_.erase(it->second.id);
    natsMsg_Destroy(it->second.msg);
    held_.erase(it);
  }

  const AgentConfig& config_;
  natsConnection* nc_;
  jsCtx* js_;
  std::vector<natsSubscription*> subs_;
  Exchange& exchange_;
  const bool crash_after_publish_;
  std::map<uint64_t, Held> held_;
  std::map<std::string, uint64_t> by_id_;
  std::vector<ItemOutcome> unanswered_;
  std::map<uint64_t, bool> published_;  // handles whose line is stored, their ack not yet taken
  std::map<uint64_t, int> ack_tries_;   // acknowledgements that failed, by handle
  uint64_t next_handle_ = 1;
  std::atomic<bool> runner_done_{false};
  std::atomic<bool> failed_{false};
  bool said_unreachable_ = false;
};

void Link::take(natsMsg* msg, bool pool) {
  jsMsgMetaData* meta = nullptr;
  uint64_t delivery = 1;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    delivery = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  const std::string subject = natsMsg_GetSubject(msg);
  WorkItem item;
  std::string error;
  const std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  bool good = parse_work_item(body, &item, &error);
  // The item must be the one its subject says: of this agent (or the
  // pool), of its campaign.
  if (good) {
    const std::string scope = pool ? "pool" : config_.name;
    const std::string campaign = subject_token(subject.c_str(), pool ? 3 : 4);
    if (item.campaign != campaign || item.id != item_id(item.campaign, scope, item.target)) {
      good = false;
      error = "its id or campaign is not its subject's (" + subject + ")";
    }
  }
  if (good) {
    if (auto it = by_id_.find(item.id); it != by_id_.end()) {
      // Handed out again while this agent still holds it (its word did not
      // reach the server in time): the new delivery is the one to answer.
      Held& h = held_[it->second];
      natsMsg_Destroy(h.msg);
      h.msg = msg;
      h.delivery = delivery;
      h.said = monotonic_time();
      say("taken " + item.id + " again (delivery " + std::to_string(delivery) + ")");
      return;
    }
  }
  TakenItem taken;
  if (good) {
    good = item_plans(item, config_.budget, &taken.plans, &error);
    if (good) {
      // As kovrin does without -i: each train takes the source of the
      // route to its destination.
      taken.plans.values.self_ip = net::unbound_stream_address();
      taken.plans.run = run_plan(taken.plans.values);
    }
  }
  if (!good) {
    say("refused a work item on " + subject + ": " + error);
    natsMsg_Term(msg, nullptr);
    natsMsg_Destroy(msg);
    return;
  }
  const uint64_t handle = next_handle_++;
  held_[handle] = Held{msg, item.id, delivery, monotonic_time()};
  by_id_[item.id] = handle;
  say("taken " + item.id + " (delivery " + std::to_string(delivery) + ")");
  taken.handle = handle;
  taken.kind = prober_kind(taken.plans.values);
  taken.item = std::move(item);
  exchange_.put_item(std::move(taken));
}

void Link::fetch() {
  if (std::string refused; refused_by_server(&refused)) {
    fail("the server refused what the agent asked: " + refused);
    return;
  }
  // One item ready beyond the window, so that a survey that ends is
  // followed at once.
  int room = config_.jobs + 1 - static_cast<int>(held_.size());
  for (size_t i = 0; i < subs_.size() && room > 0; ++i) {
    natsMsgList list = {nullptr, 0};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = natsSubscription_Fetch(&list, subs_[i], room, kFetchWaitMs, &jerr);
    if (s == NATS_OK) {
      said_unreachable_ = false;
      for (int k = 0; k < list.Count; ++k) {
        take(list.Msgs[k], i > 0);
        list.Msgs[k] = nullptr;
      }
      room -= list.Count;
      natsMsgList_Destroy(&list);
    } else if (s == NATS_TIMEOUT) {
      said_unreachable_ = false;
    } else if (s == NATS_NOT_PERMITTED || jerr == JSConsumerNotFoundErr) {
      fail("cannot take work from " + std::string(i == 0 ? agent_consumer(config_.name) : kPoolConsumer) + ": " +
           nats_error(s));
      return;
    } else {
      // Disconnected, or the server not answering: the library reconnects.
      if (!said_unreachable_) say("cannot take work for now: " + nats_error(s));
      said_unreachable_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kFetchWaitMs));
    }
  }
  if (room <= 0 || subs_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool Link::answer(const ItemOutcome& o) {
  auto it = held_.find(o.handle);
  if (it == held_.end()) return true;
  Held& h = it->second;
  if (o.stopped || (!o.complete && h.delivery < kIncompleteTries && published_.count(o.handle) == 0)) {
    const natsStatus s = o.stopped ? natsMsg_Nak(h.msg, nullptr) : natsMsg_NakWithDelay(h.msg, kIncompleteDelayMs, nullptr);
    if (s != NATS_OK) return false;
    say(o.stopped ? "returned " + o.id : "returned " + o.id + " (" + o.why + "; to be tried again)");
    forget(o.handle);
    return true;
  }
  if (published_.count(o.handle) == 0) {
    natsMsg* m = nullptr;
    const std::string subject = results_subject(config_.name, o.campaign);
    natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, o.line.data(), static_cast<int>(o.line.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(m, kDeliveryHeader, std::to_string(h.delivery).c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = o.id.c_str();
    po.MaxWait = kPublishWaitMs;
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (s == NATS_OK) s = js_PublishMsg(&ack, js_, m, &po, &jerr);
    natsMsg_Destroy(m);
    if (s != NATS_OK) {
      if (s == NATS_NOT_PERMITTED) fail("cannot publish to " + subject + ": " + nats_error(s));
      return false;
    }
    say("published " + o.id + (ack->Duplicate ? " (stored already: this is a repeat)" : ""));
    jsPubAck_Destroy(ack);
    published_[o.handle] = true;
    if (crash_after_publish_) {
      // The test's fault: killed between publishing and acknowledging.
      say("crashing after publishing " + o.id + ", as KOVRIN_AGENT_TEST_CRASH_AFTER_PUBLISH asks");
      raise(SIGKILL);
    }
  }
  if (natsMsg_AckSync(h.msg, nullptr, nullptr) != NATS_OK) {
    // The line is stored; an item that cannot be acknowledged (its
    // delivery gone with a server's restart) is handed out again, and its
    // repeat is stored once.  Not a reason to take no more work.
    if (++ack_tries_[o.handle] < kAckTries) return false;
    say("could not acknowledge " + o.id + "; its line is stored, a repeat would be stored once");
  }
  ack_tries_.erase(o.handle);
  say("done " + o.id);
  published_.erase(o.handle);
  forget(o.handle);
  return true;
}

void Link::keep_alive(double now) {
  for (auto& [handle, h] : held_) {
    if (now - h.said < kProgressSec) continue;
    if (natsMsg_InProgress(h.msg, nullptr) == NATS_OK) h.said = now;
  }
}

void Link::run() {
  double stop_at = 0.0;
  for (;;) {
    for (ItemOutcome& o : exchange_.take_outcomes()) unanswered_.push_back(std::move(o));
    std::vector<ItemOutcome> left;
    for (ItemOutcome& o : unanswered_) {
      if (!left.empty() || !answer(o)) left.push_back(std::move(o));
    }
    unanswered_.swap(left);
    const double now = monotonic_time();
    keep_alive(now);
    if (runner_done_) {
      if (stop_at == 0.0) stop_at = now + kStopAnswerSec;
      if ((unanswered_.empty() && exchange_.waiting() == 0) || now >= stop_at) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (net::stop_requested() || failed_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!unanswered_.empty()) {
      // The server is away: try again shortly, and take no more work.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    fetch();
  }
  // What is left is given back, so that it is handed out again at once.
  for (auto& [handle, h] : held_) {
    if (published_.count(handle) == 0 && natsMsg_Nak(h.msg, nullptr) == NATS_OK) say("returned " + h.id);
    natsMsg_Destroy(h.msg);
  }
  held_.clear();
  natsConnection_FlushTimeout(nc_, 2000);
}

// Runs the items as they come, a schedule per way of sending, until a stop.
void run_items(const AgentConfig& config, std::array<std::unique_ptr<Prober>, kProberKinds>& probers,
               Exchange& exchange) {
  Pacer pacer(config.budget);
  while (!net::stop_requested()) {
    const std::optional<int> kind = exchange.front_kind();
    if (!kind) {
      pollfd p = {exchange.wake_fd(), POLLIN, 0};
      poll(&p, 1, 250);
      exchange.drain_wake();
      continue;
    }
    AgentFeed feed(exchange, *probers[*kind], *kind);
    Scheduler scheduler(*probers[*kind], pacer, config.jobs);
    scheduler.run(feed);
    if (scheduler.stopped()) break;
  }
  exchange.return_waiting();
}

// Binds the pull subscription of an existing durable consumer.
natsSubscription* bind_consumer(jsCtx* js, const std::string& subject, const std::string& consumer,
                                std::string* error) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kWorkStream;
  so.Consumer = consumer.c_str();
  so.ManualAck = true;
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_PullSubscribe(&sub, js, subject.c_str(), consumer.c_str(), nullptr, &so, &jerr);
  std::string refused;
  if (s == NATS_OK && refused_by_server(&refused)) {
    // The consumer's lookup was refused and went unanswered: the library
    // binds nevertheless, but nothing would ever come.
    natsSubscription_Destroy(sub);
    *error = "cannot take work from " + consumer + ": the server refused it: " + refused;
    return nullptr;
  }
  if (s != NATS_OK) {
    *error = "cannot take work from " + consumer + ": " + nats_error(s) +
             (jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr ? " (kovrin-queue setup makes it)" : "");
    return nullptr;
  }
  return sub;
}

int agent_main(int argc, char** argv) {
  if (const char* call = net::suspend_privilege()) fatal(call);
  std::string config_path = kDefaultConfig;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    switch (exporter::service_word(argc, argv, &i, &config_path, &check_only)) {
      case exporter::ServiceWord::kTaken: continue;
      case exporter::ServiceWord::kVersion: common::print_version(kProgram); return kExitOk;
      case exporter::ServiceWord::kHelp: usage(stdout); return kExitOk;
      case exporter::ServiceWord::kOther: usage(stderr); return kExitUsage;
    }
  }
  AgentConfig config;
  std::string error;
  std::optional<net::ServeAs> as;
  if (!load_agent_config(config_path, &config, &error) ||
      !exporter::serving_user(config.user, static_cast<uint32_t>(getuid()), &as, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return kExitConfig;
  }
  if (check_only) {
    std::printf("%s: good: agent %s, %zu servers, %s, %s, jobs %d\n", config_path.c_str(), config.name.c_str(),
                config.access.servers.size(), config.access.ca_pem.empty() ? "no CA (tls:// trusts the system's)" : "TLS with its CA",
                config.pool ? "own work and the pool's" : "own work only", config.jobs);
    return kExitOk;
  }
  net::ignore_broken_pipe();
  auto probers = open_probers(as);
  net::catch_stop_signals();

  natsConnection* nc = connect(config.access, kProgram, &error);
  if (nc == nullptr) {
    std::fprintf(stderr, "%s: cannot connect to %s: %s\n", kProgram, config.access.servers.front().c_str(),
                 error.c_str());
    return kExitFailure;
  }
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  say(std::string("connected to ") + url + " as " + config.name);
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) fatal("natsConnection_JetStream");
  std::vector<natsSubscription*> subs;
  natsSubscription* own = bind_consumer(js, agent_work_subjects(config.name), agent_consumer(config.name), &error);
  natsSubscription* pool = own != nullptr && config.pool ? bind_consumer(js, kPoolSubjects, kPoolConsumer, &error) : nullptr;
  if (own == nullptr || (config.pool && pool == nullptr)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    natsSubscription_Destroy(own);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return kExitFailure;
  }
  subs.push_back(own);
  if (pool != nullptr) subs.push_back(pool);

  Exchange exchange;
  Link link(config, nc, js, subs, exchange);
  std::thread link_thread([&] { link.run(); });
  run_items(config, probers, exchange);
  link.runner_done();
  link_thread.join();

  for (natsSubscription* s : subs) natsSubscription_Destroy(s);
  jsCtx_Destroy(js);
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
  for (auto& p : probers) close_sockets(*p);
  if (!link.failed()) say("stopped");
  return link.failed() ? kExitFailure : kExitOk;
}

}  // namespace
}  // namespace kovrin::agent

int main(int argc, char** argv) { return kovrin::agent::agent_main(argc, argv); }
