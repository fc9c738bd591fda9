// An address that knows its family: what the wire format builds probes to
// and parses replies from, and what the analysis, the reports and the JSON
// documents carry: IPv4 or IPv6.
#ifndef KOVRIN_PROBER_BASE_ADDRESS_H_
#define KOVRIN_PROBER_BASE_ADDRESS_H_

#include <compare>
#include <cstdint>
#include <cstring>

namespace kovrin {

enum class AddressFamily : uint8_t { kNone, kIpv4, kIpv6 };

// Room for the text of any address, its NUL included.
constexpr int kAddressTextSize = 46;

struct Address {
  AddressFamily family = AddressFamily::kNone;
  uint8_t bytes[16] = {};  // network byte order; an IPv4 address in the first 4

  Address() = default;
  // An IPv4 address as the socket API holds it, in network byte order; 0
  // (no router answered, no address given) is none.  Not explicit: the IPv4
  // code hands its 32-bit addresses on as they are.
  Address(uint32_t ipv4) {  // NOLINT(google-explicit-constructor)
    if (ipv4 == 0) return;
    family = AddressFamily::kIpv4;
    std::memcpy(bytes, &ipv4, 4);
  }

  // An IPv6 address from its 16 bytes in network order; all zero (::) is
  // none, as 0.0.0.0 is for IPv4.
  static Address ipv6(const uint8_t* b) {
    Address a;
    std::memcpy(a.bytes, b, 16);
    static constexpr uint8_t kZero[16] = {};
    if (std::memcmp(b, kZero, 16) != 0) a.family = AddressFamily::kIpv6;
    return a;
  }

  bool none() const { return family == AddressFamily::kNone; }
  bool is_ipv6() const { return family == AddressFamily::kIpv6; }
  // The IPv4 address in network byte order; 0 for none or another family.
  uint32_t ipv4() const {
    uint32_t v = 0;
    if (family == AddressFamily::kIpv4) std::memcpy(&v, bytes, 4);
    return v;
  }

  friend bool operator==(const Address& a, const Address& b) {
    return a.family == b.family && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
  }
  // By family (none, then IPv4, then IPv6), then by the bytes in network
  // order, which is numeric order within a family: the key of the maps of
  // routers and destinations.
  friend std::strong_ordering operator<=>(const Address& a, const Address& b) {
    if (a.family != b.family) return a.family <=> b.family;
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) <=> 0;
  }
};

// The address as text into out (kAddressTextSize bytes): dotted decimal for
// IPv4, the RFC 5952 form for IPv6 (lower-case hexadecimal without leading
// zeros, the longest run of two or more zero groups, the first of equals,
// written "::"; an IPv4-mapped address ends in dotted decimal), and for
// none the unspecified address of none_as: "0.0.0.0", or "::", as the
// reports show a silent hop of a run of that family.  Returns out; no
// static buffer, so two addresses can be formatted for one line.
char* format_address(const Address& addr, char* out, AddressFamily none_as = AddressFamily::kIpv4);

}  // namespace kovrin

#endif  // KOVRIN_PROBER_BASE_ADDRESS_H_
