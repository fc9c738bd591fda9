// A work item as the agent takes it: its JSON (nats_link.h), and the plans
// of its survey from its options, as kovrin's command line would make them.
#ifndef KOVRIN_AGENT_WORK_ITEM_H_
#define KOVRIN_AGENT_WORK_ITEM_H_

#include <string>
#include <string_view>
#include <vector>

#include "prober/run/plan.h"

namespace kovrin::agent {

// The most bytes of a work item, and of its option words.
constexpr size_t kMaxItemBytes = 16384;
constexpr size_t kMaxOptionWords = 64;

struct WorkItem {
  std::string id;
  std::string campaign;
  std::string target;
  std::vector<std::string> options;
};

// Reads a work item's JSON; false with *error when it is none (not an
// object, a member missing or of the wrong kind, an unknown member, a
// campaign that is no name, an id that is not the item's own).
bool parse_work_item(std::string_view body, WorkItem* item, std::string* error);

// What the agent runs an item with: the values of its plans, the run's
// plan and the survey's (which keeps to the agent's budget).
struct ItemPlans {
  PlanValues values;
  RunPlan run;
  SurveyPlan survey;
};

// The plans of the item's options, read as kovrin reads its command line;
// false with *error when they are not options of a survey that the agent
// may run: options kovrin would refuse, no --trains, an operand, and what
// belongs to the agent or to a command line alone (--targets, --resume,
// --jobs, --icmp-budget, -i, -p, -d, -t, -v, --csv, -h, --help,
// --version).  The budget is the agent's own.
bool item_plans(const WorkItem& item, const IcmpBudget& budget, ItemPlans* plans, std::string* error);

}  // namespace kovrin::agent

#endif  // KOVRIN_AGENT_WORK_ITEM_H_
