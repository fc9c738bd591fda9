/*
 * Turns destination text into an address to probe, and checks whether text has the form of a
 * destination. resolve_destination tries the inet_aton IPv4 form first, then IPv6, then a name
 * lookup in the asked family. A failed lookup sets the outcome and error and returns at once. A
 * parsed or found address goes through not_probeable, which refuses a family mismatch, broadcast,
 * unspecified, multicast and IPv4-mapped addresses. is_destination_text accepts whatever inet_pton
 * reads, else a host name whose last label is not all digits.
 */
#include "prober/run/destination.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "prober/base/base.h"
#include "prober/platform/net.h"

namespace kovrin {

namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
// Applied after a single trailing dot is removed.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

// Underscores are let through along with letters, digits and hyphens.
bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

const char* family_name(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? "IPv6" : "IPv4";
}

// Why addr cannot be probed, into error; false when it can.  A family that
// was asked for and addr does not have is one reason.  An address of the
// other family, or an IPv4-mapped one, is then no destination to show:
// addr becomes none.
bool not_probeable(Address& addr, AddressFamily unspecified, FamilyChoice family, char* error,
                   size_t size) {
  // Formatted before addr may be reset, so every error quotes the address as it was given.
  char shown[kAddressTextSize];
  format_address(addr, shown, unspecified);
  // An unspecified address takes the family it was written in.
  const AddressFamily have = addr.none() ? unspecified : addr.family;
  // With no family asked for, wanted equals have and this check always passes. For example, "::1"
  // with IPv4 asked gives "::1 is an IPv6 address; IPv4 is asked for".
  const AddressFamily wanted = family == FamilyChoice::kIpv4   ? AddressFamily::kIpv4
                               : family == FamilyChoice::kIpv6 ? AddressFamily::kIpv6
                                                               : have;
  if (have != wanted) {
    std::snprintf(error, size, "%s is an %s address; %s is asked for", shown, family_name(have),
                  family_name(wanted));
    addr = Address();
    return true;
  }
  static constexpr uint8_t kUnspecified[16] = {};
  if (addr.none() || addr.ipv4() == kBroadcast || (addr.is_ipv6() && addr.bytes[0] == 0xFF) ||
      (addr.is_ipv6() && std::memcmp(addr.bytes, kUnspecified, 16) == 0)) {
    std::snprintf(error, size, "%s is no destination", shown);
    return true;
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (addr.is_ipv6() && std::memcmp(addr.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    uint32_t v4;
    std::memcpy(&v4, addr.bytes + 12, 4);
    char dotted[kAddressTextSize];
    std::snprintf(error, size, "%s is no destination; give the IPv4 address %s", shown,
                  format_address(Address(v4), dotted));
    addr = Address();
    return true;
  }
  return false;
}

}  // namespace

// Only a failed lookup and an interruption are not final.
bool outcome_is_final(DestinationOutcome outcome) {
  return outcome != DestinationOutcome::kLookupFailed && outcome != DestinationOutcome::kInterrupted;
}

Destination resolve_destination(const char* text, FamilyChoice family) {
  Destination d;
  // The family of an unspecified address, as it was written.
  AddressFamily unspecified = AddressFamily::kIpv4;
  in_addr dotted;
  in6_addr ipv6;
  // inet_aton also takes short forms such as "10.2", so these never reach the name lookup.
  if (inet_aton(text, &dotted) != 0) {
    d.addr = Address(dotted.s_addr);
  } else if (inet_pton(AF_INET6, text, &ipv6) == 1) {
    d.addr = Address::ipv6(ipv6.s6_addr);
    unspecified = AddressFamily::kIpv6;
  } else {
    const AddressFamily want = family == FamilyChoice::kIpv4   ? AddressFamily::kIpv4
                               : family == FamilyChoice::kIpv6 ? AddressFamily::kIpv6
                                                               : AddressFamily::kNone;
    char name[net::kLookupNameSize];
    // Only kFound goes on to the checks below; every other case returns with its outcome and
    // message.
    switch (net::lookup_name(text, want, name, sizeof name, &d.addr)) {
      case net::Lookup::kFound: break;
      case net::Lookup::kNoSuchName:
        d.outcome = DestinationOutcome::kNoSuchName;
        if (want == AddressFamily::kNone) {
          std::snprintf(d.error, sizeof d.error, "name does not resolve");
        } else {
          std::snprintf(d.error, sizeof d.error, "name has no %s address", family_name(want));
        }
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
    // A name of the hosts file may stand for 0.0.0.0.
    if (d.addr.none() && want == AddressFamily::kIpv6) unspecified = AddressFamily::kIpv6;
  }
  // When this returns false, the outcome stays at its default.
  if (not_probeable(d.addr, unspecified, family, d.error, sizeof d.error)) {
    d.outcome = DestinationOutcome::kNotProbeable;
  }
  return d;
}

bool is_destination_text(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  const std::string whole(text);
  in_addr addr;
  in6_addr ipv6;
  if (inet_pton(AF_INET, whole.c_str(), &addr) == 1 || inet_pton(AF_INET6, whole.c_str(), &ipv6) == 1) {
    return true;
  }
  // One trailing dot is allowed; "a.." still leaves an empty last label and is refused.
  if (text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxNameLength) return false;
  bool all_digits = true;
  size_t label = 0;
  // Running to i == size closes the last label like the others; a leading dot or ".." gives a
  // zero-length label.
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
