// The one way kovrin turns a destination's text into an address: for the
// single run, a survey and every destination of a campaign alike.
//
// What can come of it, and whether asking again could change it:
//   an address            the destination is probed
//   no such name          final: the name servers say the name has no IPv4
//                         address
//   lookup failed         retried: no answer for now (a resolver timeout, a
//                         server failure)
//   not probeable         final: 0.0.0.0 (hosts files and block lists map
//                         names there; packets to it stay on this host) and
//                         255.255.255.255 (the local broadcast)
//   interrupted           retried: a stop was requested during the lookup
//   not a destination     final: a campaign's target line that is not one
//                         address or host name (is_destination_text)
#ifndef KOVRIN_PROBER_CLI_DESTINATION_H_
#define KOVRIN_PROBER_CLI_DESTINATION_H_

#include <cstdint>
#include <string_view>

namespace kovrin {

enum class DestinationOutcome {
  kAddress,
  kNoSuchName,
  kLookupFailed,
  kNotProbeable,
  kInterrupted,
  kNotADestination,
};

struct Destination {
  DestinationOutcome outcome = DestinationOutcome::kAddress;
  uint32_t addr = 0;   // network byte order; what the text named, or 0
  char error[64] = ""; // why there is nothing to probe; empty for kAddress
};

// True when asking again can give nothing else: an address, no such name,
// an address that can never be probed.
bool outcome_is_final(DestinationOutcome outcome);

// text is a dotted address (as inet_aton reads it: no lookup then) or a host
// name, looked up with net::lookup_name.
Destination resolve_destination(const char* text);

// True when text is one destination, whole: a dotted-decimal IPv4 address of
// four parts, or a host name (labels of letters, digits, '-' and '_' of at
// most 63 characters, joined by dots, at most 253 characters, an optional
// final dot, the last label not all digits).  The campaign holds its
// targets file to this, so that "10.2" or "10.0.2.1 x" is no address.
bool is_destination_text(std::string_view text);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_CLI_DESTINATION_H_
