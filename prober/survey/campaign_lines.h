// The lines of a campaign's JSON Lines output: one object a destination,
// made whole in memory and written with one write.
#ifndef KOVRIN_PROBER_SURVEY_CAMPAIGN_LINES_H_
#define KOVRIN_PROBER_SURVEY_CAMPAIGN_LINES_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_read.h"
#include "prober/base/base.h"
#include "prober/survey/campaign_targets.h"

namespace kovrin {

struct Run;
struct RunPlan;
struct SurveyPlan;

// A text made with a JsonWriter apart from the document it goes into.
class MemoryText {
 public:
  MemoryText() : file_(open_memstream(&data_, &size_)) {
    if (file_ == nullptr) fatal("open_memstream");
  }
  ~MemoryText() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  MemoryText(const MemoryText&) = delete;
  MemoryText& operator=(const MemoryText&) = delete;

  FILE* file() { return file_; }
  // The text so far; valid until the next write.
  std::string_view text() {
    if (std::fflush(file_) != 0) fatal("open_memstream");
    return std::string_view(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// What decides whether an earlier survey of a destination can stand for
// this one: the trains and how they were sent, as an object of w.
void write_campaign_settings(common::JsonWriter& w, const RunPlan& s, const SurveyPlan& plan);

// The settings of this campaign as the reader gives them back.
common::JsonValue campaign_settings_value(const RunPlan& s, const SurveyPlan& plan);

// The campaign line of one destination, whole, ending in its newline:
// target, the settings of run's plan and `plan`, the destination addr
// (none: null), the error (nullptr: null), the survey document (empty:
// null) and whether the outcome is final.
std::string campaign_line(const Run& run, const SurveyPlan& plan, const Target& target, const Address& addr,
                          const char* error, std::string_view survey, bool complete);

// line on standard output with one write; false after saying why on
// standard error when it failed.
bool write_line(const std::string& line);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_CAMPAIGN_LINES_H_
