/*
 * Parses JSON text by recursive descent into a tree of JsonValue, one Parser per call. The parser
 * walks a single position through the text, counts every value against limits_.max_values, and
 * keeps the first error with its byte. Containers nested deeper than kJsonReadMaxDepth are
 * refused; values deeper than limits_.kept_depth are still parsed and counted but not stored.
 * json_parse clears the output and runs document; member and whole_number then read the finished
 * tree.
 */
#include "common/json_read.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace common {

namespace {

class Parser {
 public:
  Parser(std::string_view text, const JsonReadLimits& limits) : text_(text), limits_(limits) {}

  // The whole text must be one value with only JSON whitespace around it; "{} x" fails with "text
  // after the document".
  bool document(JsonValue& value, std::string& error) {
    skip_space();
    if (!parse_value(value, 0)) {
      error = error_;
      return false;
    }
    skip_space();
    if (pos_ != text_.size()) {
      fail("text after the document");
      error = error_;
      return false;
    }
    return true;
  }

 private:
  bool fail(const char* what) {
    // Only the first failure is kept, so a caller further up the recursion cannot overwrite it;
    // the byte is one-based, e.g. a failure at pos_ 0 reads "at byte 1".
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(pos_ + 1);
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // At the end this returns '\0', which matches no expected character, so the checks that follow
  // fail with their own message.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("not a JSON value");
    pos_ += word.size();
    return true;
  }

  bool parse_value(JsonValue& v, int depth) {
    if (at_end()) return fail("the document ends where a value should be");
    // Dropped values are counted too, so the limit covers the whole text, not only what is kept.
    if (++values_ > limits_.max_values) return fail("more values than a report holds");
    switch (peek()) {
      // Only containers go one level deeper; the top-level object is at depth 1.
      case '{': return parse_object(v, depth + 1);
      case '[': return parse_array(v, depth + 1);
      case '"': v.type = JsonValue::Type::kString; return parse_string(v.text);
      case 't': v.type = JsonValue::Type::kBool; v.boolean = true; return literal("true");
      case 'f': v.type = JsonValue::Type::kBool; v.boolean = false; return literal("false");
      case 'n': v.type = JsonValue::Type::kNull; return literal("null");
      default: return parse_number(v);
    }
  }

  // After '{' or '[': true (and past it) when `close` follows at once.
  bool closes_at_once(char close) {
    // Steps past the opening bracket before looking, so a failed check leaves pos_ on the first
    // member or item.
    ++pos_;
    skip_space();
    if (peek() != close) return false;
    ++pos_;
    return true;
  }

  // After a member or an item: *more tells a ',' from the `close` that ends
  // the container; false for anything else.
  bool next_item(char close, bool* more) {
    skip_space();
    *more = peek() == ',';
    if (*more || peek() == close) {
      ++pos_;
      return true;
    }
    return fail(close == '}' ? "',' or '}' should be here" : "',' or ']' should be here");
  }

  bool parse_object(JsonValue& v, int depth) {
    if (depth > kJsonReadMaxDepth) return fail("nested too deep");
    v.type = JsonValue::Type::kObject;
    if (closes_at_once('}')) return true;
    for (bool more = true; more;) {
      skip_space();
      if (peek() != '"') return fail("a member name should be here");
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (peek() != ':') return fail("':' should follow the member name");
      ++pos_;
      skip_space();
      // Past kept_depth the member is parsed to check its syntax but not stored: with kept_depth
      // 1, a nested object at depth 2 comes back as an object with no members.
      if (depth > limits_.kept_depth) {
        JsonValue dropped;
        if (!parse_value(dropped, depth) || !next_item('}', &more)) return false;
        continue;
      }
      // The member is pushed first and parsed in place, so duplicate keys are all kept, in order.
      v.members.push_back(JsonMember{std::move(key), JsonValue{}});
      if (!parse_value(v.members.back().value, depth) || !next_item('}', &more)) return false;
    }
    return true;
  }

  bool parse_array(JsonValue& v, int depth) {
    if (depth > kJsonReadMaxDepth) return fail("nested too deep");
    v.type = JsonValue::Type::kArray;
    if (closes_at_once(']')) return true;
    for (bool more = true; more;) {
      skip_space();
      if (depth > limits_.kept_depth) {
        JsonValue dropped;
        if (!parse_value(dropped, depth) || !next_item(']', &more)) return false;
        continue;
      }
      v.items.emplace_back();
      if (!parse_value(v.items.back(), depth) || !next_item(']', &more)) return false;
    }
    return true;
  }

  // Four hex digits after "\u".
  bool hex4(uint32_t* unit) {
    if (text_.size() - pos_ < 4) return fail("\\u needs four hex digits");
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= c - '0';
      else if (c >= 'a' && c <= 'f') u |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') u |= c - 'A' + 10;
      else return fail("\\u needs four hex digits");
    }
    pos_ += 4;
    *unit = u;
    return true;
  }

  // cp is at most 0x10FFFF here, the largest a surrogate pair can give, so four bytes are the most
  // written.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_escape(std::string& out) {
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: --pos_; return fail("unknown escape");
    }
    uint32_t unit = 0;
    if (!hex4(&unit)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (text_.substr(pos_, 2) != "\\u") return fail("a high surrogate without its low one");
      pos_ += 2;
      if (!hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("a high surrogate without its low one");
      put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out += static_cast<char>(unit - 0xDC00);  // a byte that was not UTF-8
      return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("a lone low surrogate");
    put_utf8(out, unit);
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (at_end()) return fail("the document ends inside a string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped; bytes from 0x80 up are copied as they stand
      // without UTF-8 checks.
      if (c < 0x20) return fail("a control character inside a string");
      ++pos_;
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else {
        out += static_cast<char>(c);
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(JsonValue& v) {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: for "012" the number ends after the 0, and the "12" left over
    // fails afterwards.
    if (peek() == '0') {
      ++pos_;
    } else if (digit(peek())) {
      while (digit(peek())) ++pos_;
    } else {
      pos_ = start;
      return fail("not a JSON value");
    }
    if (peek() == '.') {
      ++pos_;
      if (!digit(peek())) return fail("a digit should follow the decimal point");
      while (digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digit(peek())) return fail("a digit should follow the exponent mark");
      while (digit(peek())) ++pos_;
    }
    // The grammar above leaves nothing that strtod reads otherwise; the
    // copy ends the number for it.
    const std::string number(text_.substr(start, pos_ - start));
    v.type = JsonValue::Type::kNumber;
    // strtod sees only the checked text; one too large for a double comes back as HUGE_VAL, which
    // whole_number refuses as not finite.
    v.number = std::strtod(number.c_str(), nullptr);
    return true;
  }

  std::string_view text_;
  JsonReadLimits limits_;
  size_t pos_ = 0;
  int64_t values_ = 0;
  std::string error_;
};

}  // namespace

// A linear search in which the first of duplicate keys wins; a value that is not an object has no
// members.
const JsonValue* JsonValue::member(std::string_view key) const {
  if (type != Type::kObject) return nullptr;
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Integral doubles only, within low..high compared as doubles: 3.0 gives 3, while 3.5, nan and inf
// give false.
bool JsonValue::whole_number(int64_t low, int64_t high, int64_t* value) const {
  if (type != Type::kNumber || !std::isfinite(number) || number != std::floor(number)) return false;
  if (number < static_cast<double>(low) || number > static_cast<double>(high)) return false;
  *value = static_cast<int64_t>(number);
  return true;
}

bool json_parse(std::string_view text, JsonValue& value, std::string& error,
                const JsonReadLimits& limits) {
  // Cleared first, so a value reused from an earlier call does not keep or append to its old
  // members.
  value = JsonValue{};
  return Parser(text, limits).document(value, error);
}

}  // namespace common
