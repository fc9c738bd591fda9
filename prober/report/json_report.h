// The probe report as one JSON document (--json): the same run as the text
// report, in fields instead of columns.  Its schema is
// schema/kovrin-report.schema.json.
#ifndef KOVRIN_PROBER_REPORT_JSON_REPORT_H_
#define KOVRIN_PROBER_REPORT_JSON_REPORT_H_

#include <cstdint>
#include <cstdio>

#include "common/json.h"
#include "prober/base/address.h"

namespace kovrin {

struct Run;
struct RunPlan;

// Writes the report of run to out, from its results and, with -o, its
// detection state as run_detection left it.
void write_json_report(const Run& run, FILE* out);

// The member `key`: an address (network byte order) in dotted form, or null
// for 0.
void json_address(common::JsonWriter& w, const char* key, const Address& addr);

// The members of a settings object that say how run's train is sent:
// end_pkt_num, udp_pkt_num, pkt_size, delay_num, protocol, planetlab_raw,
// self_ip (the report's settings and a campaign line's begin with them).
void write_train_members(common::JsonWriter& w, const RunPlan& plan);

// The same report as one value of a document being written (a survey's
// trains).
void write_json_report_value(common::JsonWriter& w, const Run& run);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_REPORT_JSON_REPORT_H_
