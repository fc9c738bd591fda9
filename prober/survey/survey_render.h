// The three renderings of a finished survey: the text for people, the hop
// table as CSV, and the kovrin-survey JSON document (written as the trains
// run, its summary at the end).
#ifndef KOVRIN_PROBER_SURVEY_SURVEY_RENDER_H_
#define KOVRIN_PROBER_SURVEY_SURVEY_RENDER_H_

#include <cstddef>
#include <cstdio>

#include "common/json.h"
#include "prober/run/plan.h"
#include "prober/survey/survey_stats.h"

namespace kovrin {

struct Run;

// The survey's report on out: the hop table and the choke points for
// people, or with --csv the hop table as CSV.
void write_survey_text(FILE* out, const Run& run, const SurveyPlan& plan, const SurveySummary& summary);
// The two answers to "which link limits the path" as the report gives
// them: the method's bottleneck among its choke points, kovrin's own edge
// analysis, and whether they differ.
void write_answers_text(FILE* out, const SurveySummary& summary);
// The CSV's format version, in a column of every row (a file of many
// surveys' rows stays readable): 1 had no such column; 2 added
// within_noise, destination, start_time and csv_version after the columns
// of 1, which keep their names and places; 3 (with --loss or --as-table)
// adds as, asns and the loss counts after those of 2.
constexpr int kSurveyCsvVersion = 2;
constexpr int kSurveyCsvVersionNetworks = 3;
void write_survey_csv(FILE* out, const Run& run, const SurveyPlan& plan, const SurveySummary& summary);

// `none` for NaN, else value with that many decimals in buffer: a statistic
// as the text and the CSV show it.
const char* statistic_text(double value, int decimals, char* buffer, size_t size, const char* none = "-");

// The kovrin-survey document as a value of w: begin_survey_document up to
// the open "trains" array, end_survey_document from its end on.
void begin_survey_document(common::JsonWriter& w, const Run& run, const SurveyPlan& plan);
void end_survey_document(common::JsonWriter& w, const SurveyPlan& plan, const SurveySummary& summary);

// One train of the document's "trains" array: its number from 1, its
// failure and its whole report.
void write_train(common::JsonWriter& w, const Run& run, int train, const TrainResult& result);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_SURVEY_SURVEY_RENDER_H_
