// The one way kovrin turns a destination's text into an address: for the
// single run, a survey and every destination of a campaign alike.
//
// What can come of it, and whether asking again could change it:
//   an address            the destination is probed
//   no such name          final: the name servers say the name has no
//                         address (of the family asked for)
//   lookup failed         retried: no answer for now (a resolver timeout, a
//                         server failure)
//   not probeable         final: 0.0.0.0 (hosts files and block lists map
//                         names there; packets to it stay on this host),
//                         255.255.255.255 (the local broadcast), ::, IPv6
//                         multicast (ff00::/8), an IPv4-mapped IPv6 address
//                         (::ffff:0:0/96: the IPv4 address is the one to
//                         give), and an address of the other family than
//                         the one asked for
//   interrupted           retried: a stop was requested during the lookup
//   not a destination     final: a campaign's target line that is not one
//                         address or host name (is_destination_text)
#ifndef KOVRIN_PROBER_RUN_DESTINATION_H_
#define KOVRIN_PROBER_RUN_DESTINATION_H_

#include <string_view>

#include "prober/base/address.h"

namespace kovrin {

// The family a destination is probed over: any (an address as it is
// written; for a host name its first IPv4 address, or its first IPv6
// address when it has no IPv4 one), or only IPv4 or only IPv6.
enum class FamilyChoice { kAny, kIpv4, kIpv6 };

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
  Address addr;        // what the text named, or none
  char error[96] = "";  // why there is nothing to probe; empty for kAddress
};

// True when asking again can give nothing else: an address, no such name,
// an address that can never be probed.
bool outcome_is_final(DestinationOutcome outcome);

// text is a dotted address (as inet_aton reads it), an IPv6 address (no
// lookup for either), or a host name, looked up with net::lookup_name in the
// family of `family`.  An address of the other family than a forced one is
// not probeable.
Destination resolve_destination(const char* text, FamilyChoice family = FamilyChoice::kAny);

// True when text is one destination, whole: a dotted-decimal IPv4 address of
// four parts, an IPv6 address (as inet_pton reads it: no zone, no
// brackets), or a host name (labels of letters, digits, '-' and '_' of at
// most 63 characters, joined by dots, at most 253 characters, an optional
// final dot, the last label not all digits).  The campaign holds its
// targets file to this, so that "10.2" or "10.0.2.1 x" is no address.
bool is_destination_text(std::string_view text);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_RUN_DESTINATION_H_
