#include "prober/survey/campaign_lines.h"

#include <cerrno>
#include <cstring>

#include "prober/platform/net.h"
#include "prober/report/json_report.h"
#include "prober/run/plan.h"
#include "prober/run/run.h"

namespace kovrin {

void write_campaign_settings(common::JsonWriter& w, const RunPlan& s, const SurveyPlan& plan) {
  using namespace common;
  json_begin_object(w);
  json_key(w, "trains");
  json_int(w, plan.trains);
  write_train_members(w, s);
  json_key(w, "stable_flow");
  json_bool(w, s.stable_flow);
  // The family every target is probed over, when one is asked for (-4, -6,
  // or -i's); without, each target goes over its own and there is none.
  if (plan.family != FamilyChoice::kAny) {
    json_key(w, "family");
    json_string(w, plan.family == FamilyChoice::kIpv6 ? "ipv6" : "ipv4");
  }
  // Present only when the surveys ask less (borrowed hops, surveys that end
  // early), so that a resumed campaign never mixes its lines with those of
  // surveys that asked everything.
  if (const char* ways = ask_less_words(plan)) {
    json_key(w, "ask_less");
    json_string(w, ways);
  }
  json_end_object(w);
}

common::JsonValue campaign_settings_value(const RunPlan& s, const SurveyPlan& plan) {
  MemoryText text;
  common::JsonWriter w;
  common::json_start(w, text.file(), true);
  write_campaign_settings(w, s, plan);
  common::JsonValue value;
  std::string error;
  if (!common::json_parse(text.text(), value, error)) std::abort();  // our own writer's output
  return value;
}

std::string campaign_line(const Run& run, const SurveyPlan& plan, const Target& target, const Address& addr,
                          const char* error, std::string_view survey, bool complete) {
  MemoryText text;
  common::JsonWriter w;
  common::json_start(w, text.file(), true);
  common::json_begin_object(w);
  common::json_document_head(w, "kovrin-campaign", 1);
  common::json_key(w, "target");
  common::json_bytes(w, target.text.data(), target.text.size());
  common::json_key(w, "settings");
  write_campaign_settings(w, run.plan, plan);
  json_address(w, "destination", addr);
  common::json_key(w, "error");
  if (error == nullptr) {
    common::json_null(w);
  } else {
    common::json_string(w, error);
  }
  common::json_key(w, "survey");
  if (survey.empty()) {
    common::json_null(w);
  } else {
    common::json_raw(w, survey.data(), survey.size());
  }
  common::json_key(w, "complete");
  common::json_bool(w, complete);
  common::json_end_object(w);
  common::json_finish(w);
  return std::string(text.text());
}

bool write_line(const std::string& line) {
  if (net::write_stdout(line.data(), line.size())) return true;
  std::fprintf(stderr, "kovrin: write error: %s\n", std::strerror(errno));
  return false;
}

}  // namespace kovrin
