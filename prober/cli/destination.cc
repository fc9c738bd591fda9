/*
 * Turns a destination's text into a Destination and checks whether a line of text names one whole
 * destination. resolve_destination reads a dotted address directly or looks the name up, then
 * refuses the two addresses that cannot be probed. It sets outcome and error together, so a caller
 * can print error whenever outcome is not kAddress. is_destination_text is stricter than the
 * resolver, so a campaign line such as "10.2" is refused before any lookup.
 */
#include "prober/cli/destination.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "prober/base/base.h"
#include "prober/platform/net.h"

namespace kovrin {

namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool outcome_is_final(DestinationOutcome outcome) {
  // Only a failed lookup and an interruption can change on a retry; every other outcome counts as
  // final, kNotADestination included.
  return outcome != DestinationOutcome::kLookupFailed && outcome != DestinationOutcome::kInterrupted;
}

Destination resolve_destination(const char* text) {
  Destination d;
  in_addr dotted;
  // inet_aton also takes short forms such as "10.2", and these are used as addresses without a
  // lookup.
  if (inet_aton(text, &dotted) != 0) {
    d.addr = dotted.s_addr;
  } else {
    char name[net::kLookupNameSize];
    switch (net::lookup_name(text, name, sizeof name, &d.addr)) {
      case net::Lookup::kFound: break;
      case net::Lookup::kNoSuchName:
        d.outcome = DestinationOutcome::kNoSuchName;
        std::snprintf(d.error, sizeof d.error, "name does not resolve");
        return d;
      case net::Lookup::kFailed:
        d.outcome = DestinationOutcome::kLookupFailed;
        std::snprintf(d.error, sizeof d.error, "name lookup failed for now");
        return d;
      case net::Lookup::kInterrupted:
        d.outcome = DestinationOutcome::kInterrupted;
        std::snprintf(d.error, sizeof d.error, "stopped during the name lookup");
        return d;
    }
  }
  if (d.addr == 0 || d.addr == kBroadcast) {
    char shown[kDottedSize];
    d.outcome = DestinationOutcome::kNotProbeable;
    std::snprintf(d.error, sizeof d.error, "%s is no destination", format_ip(d.addr, shown));
  }
  return d;
}

bool is_destination_text(std::string_view text) {
  // An embedded NUL would cut the text short for inet_pton and the resolver, so it is refused.
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  in_addr addr;
  // inet_pton with AF_INET takes exactly four dotted decimal parts, unlike inet_aton.
  if (inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1) return true;
  // One trailing dot is dropped; a second one leaves an empty last label, which the loop refuses.
  if (text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxNameLength) return false;
  bool all_digits = true;
  size_t label = 0;
  // The loop runs one step past the end so the last label is checked like those ended by a dot.
  // "a..b" fails at its empty label, and all_digits is reset for each label, so it describes the
  // last label only.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (label == 0 || label > kMaxLabelLength) return false;
      if (i == text.size()) break;
      label = 0;
      all_digits = true;
      continue;
    }
    if (!name_character(text[i])) return false;
    if (text[i] < '0' || text[i] > '9') all_digits = false;
    ++label;
  }
  // A last label of digits alone is an address written short ("10.2") or
  // wrong ("10.0.2.300"), which the resolver would read as a number.
  return !all_digits;
}

}  // namespace kovrin
