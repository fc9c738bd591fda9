#include "offline/saved_report.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/address_text.h"
#include "common/json_read.h"

namespace offline {

namespace {

// The family of a router's text, with `out` set to the text the prober keys
// hops by: dotted IPv4 as it stands, IPv6 in its RFC 5952 form.  kNone for
// text that is neither; an IPv6 text with a dotted tail is none too, since
// the prober probes no IPv4-mapped address and writes none.
AddressFamily router_address(std::string_view text, std::string* out) {
  if (text.empty() || text.size() >= static_cast<size_t>(detect::kAddrSize)) return AddressFamily::kNone;
  const std::string copy(text);
  if (copy.find(':') == std::string::npos) {
    in_addr addr;
    char dotted[INET_ADDRSTRLEN];
    if (copy.size() > 15 || inet_pton(AF_INET, copy.c_str(), &addr) != 1 ||
        inet_ntop(AF_INET, &addr, dotted, sizeof dotted) == nullptr) {
      return AddressFamily::kNone;
    }
    *out = dotted;
    return AddressFamily::kIpv4;
  }
  in6_addr addr;
  if (copy.find('.') != std::string::npos || inet_pton(AF_INET6, copy.c_str(), &addr) != 1) {
    return AddressFamily::kNone;
  }
  char shortest[common::kIpv6TextSize];
  *out = common::ipv6_text(addr.s6_addr, shortest);
  return AddressFamily::kIpv6;
}

const char* family_name(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? "IPv6" : "IPv4";
}

// Why an address of the other family is refused: "router 'fd00::1' is an
// IPv6 address in an IPv4 report (...)".
std::string mixed_families(const std::string& what, std::string_view text, AddressFamily found,
                           AddressFamily report, const char* hint) {
  return what + " '" + std::string(text.substr(0, 45)) + "' is an " + family_name(found) +
         " address in an " + family_name(report) + " report (one address family per report" + hint + ")";
}

// The address `text` of a line of the report: true when it is one of the
// report's family.  False with `problem` empty when it is no address, and
// with `problem` set when it is one of the other family.
bool report_address(std::string_view text, AddressFamily family, const char* what, std::string* out,
                    std::string* problem) {
  const AddressFamily found = router_address(text, out);
  if (found == AddressFamily::kNone) return false;
  if (found != family) {
    *problem = mixed_families(what, text, found, family, "");
    return false;
  }
  return true;
}

// The number forms of the text report.  Only what kovrin's printf formats
// print is read: a hand-edited or foreign "nan", "0x1A" or "1e3" is refused
// rather than carried into the detection and out again.

// A whole number as %d prints one, from `low` to `high`: an optional '-',
// then "0" or digits without a leading zero ("-0" is not printed).
bool printed_whole(std::string_view text, int64_t low, int64_t high, int64_t* value) {
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::string_view digits = text.substr(sign);
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && (digits.size() > 1 || sign == 1))) {
    return false;
  }
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const int64_t v = std::strtoll(std::string(text).c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// A finite number as %.Nf prints one: an optional '-', "0" or digits
// without a leading zero, a point and exactly `decimals` digits.
bool printed_fixed(std::string_view text, size_t decimals, double* value) {
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t point = text.find('.');
  if (point == std::string_view::npos || point == sign || text.size() - point - 1 != decimals) {
    return false;
  }
  if (text[sign] == '0' && point != sign + 1) return false;
  for (size_t i = sign; i < text.size(); ++i) {
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  }
  // More integer digits than any finite double has print nowhere.
  const double v = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

// A bandwidth bound (%7.3f): also "inf" for a hop 0 whose gap is 0 when
// cleaning left no working entry, and "nan" ("-nan" from glibc) when the
// load was 0 packets as well.
bool printed_bound(std::string_view text) {
  double bound;
  return printed_fixed(text, 3, &bound) || text == "inf" || text == "nan" || text == "-nan";
}

constexpr const char* kWhole32 = "a whole number from -2147483648 to 2147483647";
constexpr const char* kHopNumber = "a whole number from 0 to 2147483647";
constexpr const char* kMilliseconds = "digits, a point and 3 decimals";
constexpr const char* kStartTime = "digits, a point and 6 decimals";
constexpr const char* kBound = "digits, a point and 3 decimals, inf or nan";

// Why the line's `field` is refused; the text is shown cut to 40 bytes.
std::string not_printed(const char* field, std::string_view text, const char* form) {
  std::string shown(text.substr(0, 40));
  if (text.size() > 40) shown += "...";
  return std::string(field) + " '" + shown + "' is not a number as kovrin prints it (" + form + ")";
}

// ---------------------------------------------------------------- text

// The report's lines; a last line without its newline counts as a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Fields of a line apart at runs of spaces; `rest` gets what follows the
// `limit`th field (after one space), for a hop's host name.
std::vector<std::string_view> fields(std::string_view line, size_t limit, std::string_view* rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < limit) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    out.push_back(line.substr(start, i - start));
  }
  if (rest != nullptr) *rest = i < line.size() ? line.substr(i + 1) : std::string_view();
  return out;
}

// Summary line: start time, destination, packet size, load packets, delay.
// A line of five fields with an address second is the summary line (no line
// that -d or -v print has that shape), and its destination gives the
// report's family; false with `problem` empty for any other line, and with
// `problem` set when a number of the summary line is not in its printed form.
bool summary_line(std::string_view line, SavedReport& report, std::string* problem) {
  const std::vector<std::string_view> f = fields(line, 6, nullptr);
  std::string dst;
  AddressFamily family = AddressFamily::kNone;
  if (f.size() != 5 || (family = router_address(f[1], &dst)) == AddressFamily::kNone) return false;
  double start;
  int64_t size, load, delay;
  if (!printed_fixed(f[0], 6, &start)) {
    *problem = not_printed("start time", f[0], kStartTime);
  } else if (!printed_whole(f[2], INT32_MIN, INT32_MAX, &size)) {
    *problem = not_printed("packet size", f[2], kWhole32);
  } else if (!printed_whole(f[3], INT32_MIN, INT32_MAX, &load)) {
    *problem = not_printed("load packets", f[3], kWhole32);
  } else if (!printed_whole(f[4], INT32_MIN, INT32_MAX, &delay)) {
    *problem = not_printed("delay", f[4], kWhole32);
  } else {
    report.family = family;
    report.pkt_size = static_cast<int32_t>(size);
    report.udp_pkt_num = static_cast<int32_t>(load);
    return true;
  }
  return false;
}

// "HOP ROUTER loop" or "HOP FIRST SECOND"; `problem` says what is wrong, or
// stays empty for a line that is no anomaly line at all.  Its addresses must
// be of the report's family.
bool anomaly_line(std::string_view line, AddressFamily family, std::string* problem) {
  const std::vector<std::string_view> f = fields(line, 4, nullptr);
  std::string a, b;
  if (f.size() != 3 || !report_address(f[1], family, "address", &a, problem) ||
      (f[2] != "loop" && !report_address(f[2], family, "address", &b, problem))) {
    return false;
  }
  int64_t hop;
  if (!printed_whole(f[0], 0, INT32_MAX, &hop)) {
    *problem = not_printed("hop", f[0], kHopNumber);
    return false;
  }
  return true;
}

// Hop line k: "HOP RTT ROUTER GAP", then with -o " STEP LABEL BOUND KIND",
// then with -x " NAME".  `problem` says which number is not in its printed
// form or that the router is of the other family, or stays empty when the
// line is not hop line k at all.
bool hop_line(std::string_view line, int k, bool detection, AddressFamily family, SavedHop* hop,
              std::string* problem) {
  std::string_view rest;
  const size_t columns = detection ? 8 : 4;
  const std::vector<std::string_view> f = fields(line, columns, &rest);
  char number[16];
  std::snprintf(number, sizeof number, "%02d", k);
  if (f.size() != columns || f[0] != number) return false;
  if (detection && !(f[5].size() == 1 && (f[5] == "." || (f[5][0] >= '1' && f[5][0] <= '9')) &&
                     (f[7] == "ub" || f[7] == "lb" || f[7] == "uk"))) {
    return false;
  }
  if (!report_address(f[2], family, "router", &hop->router, problem)) return false;
  int64_t gap, step;
  if (!printed_fixed(f[1], 3, &hop->rtt_ms)) {
    *problem = not_printed("rtt", f[1], kMilliseconds);
  } else if (!printed_whole(f[3], INT32_MIN, INT32_MAX, &gap)) {
    *problem = not_printed("gap", f[3], kWhole32);
  } else if (detection && !printed_whole(f[4], INT32_MIN, INT32_MAX, &step)) {
    *problem = not_printed("cleaned gap", f[4], kWhole32);
  } else if (detection && !printed_bound(f[6])) {
    *problem = not_printed("bound", f[6], kBound);
  } else {
    hop->gap_us = static_cast<int32_t>(gap);
    hop->name = std::string(rest);
    return true;
  }
  return false;
}

constexpr const char* kNegativeRoundTrip = "is negative: kovrin reports no round trip below 0";

// "rtt = MS ( ADDRESS )": false with `problem` set when the address is one
// of the other family or MS is not a round trip as kovrin prints one (it
// prints none that is negative), and with `problem` empty for any other
// line.
bool rtt_line(std::string_view line, AddressFamily family, std::string* problem) {
  const std::vector<std::string_view> f = fields(line, 7, nullptr);
  std::string address;
  if (!(f.size() == 6 && f[0] == "rtt" && f[1] == "=" && f[3] == "(" && f[5] == ")" &&
        report_address(f[4], family, "rtt address", &address, problem))) {
    return false;
  }
  double ms;
  if (!printed_fixed(f[2], 3, &ms)) {
    *problem = not_printed("round trip", f[2], kMilliseconds);
    return false;
  }
  if (f[2][0] == '-') {
    *problem = "round trip '" + std::string(f[2].substr(0, 40)) + "' " + kNegativeRoundTrip;
    return false;
  }
  return true;
}

bool parse_text(std::string_view text, SavedReport& report, ReportError& error) {
  const std::vector<std::string_view> lines = split_lines(text);
  auto at = [&](size_t i, const std::string& what) {
    error = ReportError{static_cast<int>(i + 1), what};
    return false;
  };
  size_t i = 0;
  std::string problem;
  while (i < lines.size() && !summary_line(lines[i], report, &problem)) {
    if (!problem.empty()) return at(i, problem);
    ++i;
  }
  if (i == lines.size()) {
    error.what = "no summary line (start time, destination, packet size, load packets, delay): "
                 "not a kovrin report";
    return false;
  }
  for (++i; i < lines.size() && !lines[i].empty() && lines[i] != "# no hop reponses"; ++i) {
    if (!anomaly_line(lines[i], report.family, &problem)) {
      return at(i, problem.empty() ? "neither an anomaly line nor the end of them" : problem);
    }
  }
  if (i == lines.size()) return at(i, "the report ends before its hop lines");
  if (lines[i] == "# no hop reponses") return true;

  // The hop lines run up to the conf line (-o) or the empty line.
  const size_t first = ++i;
  while (i < lines.size() && !lines[i].empty() && lines[i].substr(0, 6) != "conf =") ++i;
  if (i == lines.size()) return at(i, "the report ends inside its hop lines (cut short?)");
  const bool detection = lines[i].substr(0, 6) == "conf =";
  if (detection && (i + 1 == lines.size() || !lines[i + 1].empty())) {
    return at(i + 1, "the empty line after the conf line is missing");
  }
  if (i == first) return at(i, "no hop lines");
  for (size_t j = first; j < i; ++j) {
    SavedHop hop;
    if (!hop_line(lines[j], static_cast<int>(j - first), detection, report.family, &hop, &problem)) {
      if (!problem.empty()) return at(j, problem);
      return at(j, detection ? "not the hop line that comes next (hop, rtt, router, gap, "
                               "detection columns, name)"
                             : "not the hop line that comes next (hop, rtt, router, gap, name)");
    }
    report.hops.push_back(std::move(hop));
  }
  // The rtt line, when there is one, names an address of the same family;
  // what follows it is not read.
  const size_t rtt = detection ? i + 2 : i + 1;
  problem.clear();
  if (rtt < lines.size() && !rtt_line(lines[rtt], report.family, &problem) && !problem.empty()) {
    return at(rtt, problem);
  }
  return true;
}

// ---------------------------------------------------------------- JSON

using common::JsonValue;

bool whole_member(const JsonValue* object, const char* key, int64_t low, int64_t high,
                  int64_t* value) {
  const JsonValue* v = object != nullptr ? object->member(key) : nullptr;
  return v != nullptr && v->whole_number(low, high, value);
}

bool parse_json(std::string_view text, SavedReport& report, ReportError& error) {
  JsonValue doc;
  if (!common::json_parse(text, doc, error.what)) return false;
  auto wrong = [&](const std::string& what) {
    error.what = what;
    return false;
  };
  const JsonValue* schema = doc.member("schema");
  if (schema == nullptr || schema->type != JsonValue::Type::kString || schema->text != "kovrin-report") {
    return wrong("not a kovrin report (its \"schema\" is not \"kovrin-report\")");
  }
  int64_t version;
  if (!whole_member(&doc, "schema_version", 1, INT32_MAX, &version)) {
    return wrong("\"schema_version\" is missing or not a whole number");
  }
  if (version != 1) return wrong("schema version " + std::to_string(version) + " is newer than this program reads (1)");
  int64_t size, load;
  const JsonValue* settings = doc.member("settings");
  if (!whole_member(settings, "pkt_size", INT32_MIN, INT32_MAX, &size) ||
      !whole_member(settings, "udp_pkt_num", INT32_MIN, INT32_MAX, &load)) {
    return wrong("\"settings\" lacks \"pkt_size\" or \"udp_pkt_num\"");
  }
  report.pkt_size = static_cast<int32_t>(size);
  report.udp_pkt_num = static_cast<int32_t>(load);
  // Without "family" the report is IPv4, as every report before IPv6 was.
  const JsonValue* family = settings->member("family");
  if (family != nullptr) {
    if (family->type == JsonValue::Type::kString && family->text == "ipv6") {
      report.family = AddressFamily::kIpv6;
    } else if (!(family->type == JsonValue::Type::kString && family->text == "ipv4")) {
      return wrong("\"settings\": \"family\" is neither \"ipv4\" nor \"ipv6\"");
    }
  }
  // An address of the other family anywhere the report names one mixes
  // families; other text in these members is not read.
  const char* const hint = report.family == AddressFamily::kIpv6 || family != nullptr
                               ? ""
                               : "; an IPv6 report has \"family\": \"ipv6\" in \"settings\"";
  auto other_family = [&](const JsonValue* object, const char* key, const std::string& where) {
    const JsonValue* v = object != nullptr ? object->member(key) : nullptr;
    std::string address;
    if (v == nullptr || v->type != JsonValue::Type::kString) return false;
    const AddressFamily found = router_address(v->text, &address);
    if (found == AddressFamily::kNone || found == report.family) return false;
    error.what = mixed_families(where + "\"" + key + "\"", v->text, found, report.family, hint);
    return true;
  };
  if (other_family(&doc, "destination", "") || other_family(settings, "self_ip", "\"settings\": ") ||
      other_family(&doc, "rtt_source", "")) {
    return false;
  }
  // The path's round trip is null for none, or a finite number that is
  // never negative: kovrin measures a round trip only from a reply that
  // arrived after its probe left.
  const JsonValue* path_rtt = doc.member("rtt_ms");
  if (path_rtt != nullptr && path_rtt->type != JsonValue::Type::kNull) {
    if (path_rtt->type != JsonValue::Type::kNumber || !std::isfinite(path_rtt->number)) {
      return wrong("\"rtt_ms\" is neither null nor a finite number");
    }
    if (std::signbit(path_rtt->number)) return wrong(std::string("\"rtt_ms\" ") + kNegativeRoundTrip);
  }
  const JsonValue* anomalies = doc.member("anomalies");
  for (size_t k = 0; anomalies != nullptr && anomalies->type == JsonValue::Type::kArray &&
                     k < anomalies->items.size(); ++k) {
    const std::string where = "anomalies[" + std::to_string(k) + "]: ";
    for (const char* key : {"router", "first", "second"}) {
      if (other_family(&anomalies->items[k], key, where)) return false;
    }
  }
  const JsonValue* hops = doc.member("hops");
  if (hops == nullptr || hops->type != JsonValue::Type::kArray) return wrong("no \"hops\" array");
  for (size_t k = 0; k < hops->items.size(); ++k) {
    const JsonValue& h = hops->items[k];
    const std::string where = "hops[" + std::to_string(k) + "]: ";
    int64_t number, gap;
    if (!whole_member(&h, "hop", 0, INT32_MAX, &number) || number != static_cast<int64_t>(k)) {
      return wrong(where + "\"hop\" is not " + std::to_string(k));
    }
    if (!whole_member(&h, "gap_us", INT32_MIN, INT32_MAX, &gap)) {
      return wrong(where + "\"gap_us\" is missing or not a 32-bit whole number");
    }
    SavedHop hop;
    hop.gap_us = static_cast<int32_t>(gap);
    const JsonValue* router = h.member("router");
    if (router != nullptr && router->type == JsonValue::Type::kNull) {
      hop.router = silent_router(report.family);
    } else if (other_family(&h, "router", where)) {
      return false;
    } else if (router == nullptr || router->type != JsonValue::Type::kString ||
               router_address(router->text, &hop.router) == AddressFamily::kNone) {
      return wrong(where + (report.family == AddressFamily::kIpv6
                                ? "\"router\" is neither null nor an IPv6 address"
                                : "\"router\" is neither null nor a dotted address"));
    }
    // kovrin writes a round trip as a finite number, or null for none; its
    // strings "inf" and "nan" stand only for bounds, and 1e999 is no %.3f.
    const JsonValue* rtt = h.member("head_rtt_ms");
    if (rtt != nullptr && rtt->type == JsonValue::Type::kNumber && std::isfinite(rtt->number)) {
      hop.rtt_ms = rtt->number;
    } else if (rtt != nullptr && rtt->type != JsonValue::Type::kNull) {
      return wrong(where + "\"head_rtt_ms\" is neither null nor a finite number");
    }
    const JsonValue* name = h.member("name");
    if (name != nullptr && name->type == JsonValue::Type::kString) hop.name = name->text;
    report.hops.push_back(std::move(hop));
  }
  return true;
}

}  // namespace

const char* silent_router(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? "::" : "0.0.0.0";
}

bool parse_saved_report(std::string_view text, SavedReport& report, ReportError& error) {
  report = SavedReport{};
  error = ReportError{};
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return parse_json(text, report, error);
  return parse_text(text, report, error);
}

bool read_saved_report(FILE* file, const char* name, SavedReport& report) {
  std::string text;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (text.size() + n > kMaxReportBytes) {
      std::fprintf(stderr, "kovrin-detect: %s: longer than %zu bytes: not a kovrin report\n", name,
                   kMaxReportBytes);
      return false;
    }
    text.append(buffer, n);
  }
  if (std::ferror(file)) {
    std::fprintf(stderr, "kovrin-detect: %s: %s\n", name, std::strerror(errno));
    return false;
  }
  ReportError error;
  if (!parse_saved_report(text, report, error)) {
    if (error.line > 0) {
      std::fprintf(stderr, "kovrin-detect: %s:%d: %s\n", name, error.line, error.what.c_str());
    } else {
      std::fprintf(stderr, "kovrin-detect: %s: %s\n", name, error.what.c_str());
    }
    return false;
  }
  return true;
}

void load_saved_hops(const SavedReport& report, const char* name, detect::DetectionState& state) {
  detect::reset_detection(state);
  const size_t count = report.hops.size() < static_cast<size_t>(detect::kMaxHops)
                           ? report.hops.size()
                           : static_cast<size_t>(detect::kMaxHops);
  for (size_t k = 0; k < count; ++k) {
    const SavedHop& hop = report.hops[k];
    detect::HopEntry& entry = state.raw_table[k];
    entry.gap = hop.gap_us;
    entry.rtt = hop.rtt_ms;
    std::snprintf(entry.addr, sizeof entry.addr, "%s", hop.router.c_str());
    std::snprintf(entry.hop_key, sizeof entry.hop_key, "%s", hop.router.c_str());
    std::snprintf(entry.extra, sizeof entry.extra, "%s", hop.name.c_str());
    if (hop.name.size() >= sizeof entry.extra) {
      std::fprintf(stderr, "kovrin-detect: %s: hop %zu: host name cut to %zu bytes\n", name, k,
                   sizeof entry.extra - 1);
    }
  }
  if (report.hops.size() > count) {
    std::fprintf(stderr, "kovrin-detect: %s: hops %zu to %zu left out: the detection takes %d hops\n",
                 name, count, report.hops.size() - 1, detect::kMaxHops);
  }
  if (count == 0) {
    // No router answered: the prober's detection still ran over one empty hop.
    std::snprintf(state.raw_table[0].hop_key, sizeof state.raw_table[0].hop_key, "%s",
                  silent_router(report.family));
    state.raw_count = 1;
    return;
  }
  state.raw_count = static_cast<int>(count);
}

}  // namespace offline
