// The one text form of the two records, compact JSON: writers that make one pass into one
// buffer, and a strict pull reader that reads straight into the record without building a
// document tree.
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/chars.h"
#include "records/records.h"
#include "records/unicode.h"

namespace qor {
namespace {

// ---------------------------------------------------------------------------------------------
// Writing

// For each byte: 0 when it is copied, else the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t capacity) {
    out_.reserve(capacity);
    out_ += '{';
  }

  void member(std::string_view name, const std::string& text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, const std::optional<std::string>& text) {
    key(name);
    if (text) {
      string(*text);
    } else {
      out_ += "null";
    }
  }
  template <std::integral Number>
  void member(std::string_view name, Number number) {
    key(name);
    append_decimal(out_, number);
  }

  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // Field names need no escapes, so they go in whole.
  void key(std::string_view name) {
    out_.append(out_.size() > 1 ? std::string_view(",\"") : std::string_view("\""));
    out_.append(name);
    out_.append("\":", 2);
  }

  void string(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out_ += '"';
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto byte = static_cast<unsigned char>(text[i]);
      char escape = ESCAPES[byte];
      if (escape == 0) continue;
      out_.append(text.data() + copied, i - copied);
      copied = i + 1;
      out_ += '\\';
      out_ += escape;
      if (escape == 'u') {
        out_ += "00";
        out_ += HEX[byte >> 4];
        out_ += HEX[byte & 0xF];
      }
    }
    out_.append(text.data() + copied, text.size() - copied);
    out_ += '"';
  }

  std::string out_;
};

// Keys, quotes, colons, commas, braces and the longest numbers (20 characters, the lowest
// signed and the highest unsigned 64-bit values): with no escapes the text never outgrows this
// plus the texts' own bytes.
template <const auto& FIELDS>
constexpr std::size_t FRAME_BYTES = [] {
  std::size_t bytes = 2;
  for_each_field<FIELDS>([&]<class Record, class Kind>(std::string_view name, Kind Record::*) {
    bytes += name.size() + 4 + (std::is_integral_v<Kind> ? 20 : IS_OPTIONAL_KIND<Kind> ? 4 : 2);
  });
  return bytes;
}();

// The bytes of the record's texts.
template <const auto& FIELDS, class Record>
std::size_t text_bytes(const Record& record) {
  std::size_t bytes = 0;
  for_each_field<FIELDS>([&](std::string_view, auto member) {
    const auto& value = record.*member;
    using Kind = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Kind, std::string>) {
      bytes += value.size();
    } else if constexpr (IS_OPTIONAL_KIND<Kind>) {
      bytes += value ? value->size() : 0;
    }
  });
  return bytes;
}

template <const auto& FIELDS, class Record>
std::string record_to_json(const Record& record) {
  ObjectWriter out(FRAME_BYTES<FIELDS> + text_bytes<FIELDS>(record));
  for_each_field<FIELDS>(
      [&](std::string_view name, auto member) { out.member(name, record.*member); });
  return std::move(out).finish();
}

// ---------------------------------------------------------------------------------------------
// Reading

constexpr std::string_view A_STRING = "a string";
constexpr std::string_view SIGNED_64 = "i64";
constexpr std::string_view UNSIGNED_64 = "u64";
constexpr std::string_view UNSIGNED_16 = "u16";

constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_NEXT = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_NEXT = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";

// The bytes that end a plain run inside a string: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> STRING_STOPS = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// from_chars reports overflow and underflow alike; only overflow is an error, an underflow
// reads as zero. The sign of the leading digit's decimal power tells them apart.
bool overflows(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t digits = 0;
  std::int64_t first_nonzero = -1;
  bool after_point = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      after_point = true;
      continue;
    }
    if (first_nonzero < 0 && number[i] != '0') first_nonzero = digits;
    ++digits;
    if (!after_point) ++integer_digits;
  }
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (i < number.size()) {
    ++i;
    if (number[i] == '+' || number[i] == '-') negative_exponent = number[i++] == '-';
    for (; i < number.size() && exponent < 1'000'000; ++i)
      exponent = exponent * 10 + (number[i] - '0');
  }
  if (first_nonzero < 0) return false;
  std::int64_t power =
      integer_digits - 1 - first_nonzero + (negative_exponent ? -exponent : exponent);
  return power > 0;
}

// A JSON number as read: an integer with its sign, or anything else as a double.
struct Number {
  bool is_float = false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  double value = 0;
};

std::string describe(const Number& number) {
  if (!number.is_float) {
    std::string text = "integer `";
    if (number.negative && number.magnitude != 0) text += '-';
    append_decimal(text, number.magnitude);
    return text + '`';
  }
  char digits[64];
  auto end = std::to_chars(digits, digits + sizeof digits, number.value).ptr;
  std::string_view shortest(digits, end - digits);
  std::string text = "floating point `";
  text += shortest;
  // A whole number still shows that it was read as floating point.
  if (shortest.find_first_of(".e") == std::string_view::npos) text += ".0";
  return text + '`';
}

// Reads one text from the front. Each reading step returns false after recording the fault,
// and the first fault ends the reading.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips whitespace; true when a byte follows.
  bool more() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
      ++pos_;
    }
    return false;
  }
  char peek() const { return text_[pos_]; }
  void take() { ++pos_; }

  // A fault where reading stands, or at the next byte, which then counts as read.
  bool fail(std::string_view message) {
    message_ = message;
    fault_at_ = pos_;
    return false;
  }
  bool fail_at_next(std::string_view message) {
    message_ = message;
    fault_at_ = pos_ < text_.size() ? pos_ + 1 : pos_;
    return false;
  }

  // The fault's message with its place: the line and column of the last byte read.
  Error error() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t last = fault_at_ == 0 ? 0 : fault_at_ - 1;
    for (std::size_t i = 0; i < last; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = fault_at_ == 0 ? 0 : last - line_start + 1;
    return qor::fail(message_ + " at line " + std::to_string(line) + " column " +
                     std::to_string(column));
  }

  // Only whitespace may follow the record.
  bool at_end() {
    if (more()) return fail_at_next(TRAILING_CHARACTERS);
    return true;
  }

  // --- the values of the record's fields, one reading per kind of member ---

  bool value(std::string& out) { return text(out); }
  bool value(std::optional<std::string>& out) { return optional_text(out); }
  bool value(std::int64_t& out) { return integer(out, SIGNED_64); }
  bool value(std::uint64_t& out) { return integer(out, UNSIGNED_64); }
  bool value(std::uint16_t& out) { return integer(out, UNSIGNED_16); }

  bool text(std::string& out) {
    if (!more()) return fail(EOF_VALUE);
    if (peek() != '"') return unexpected(A_STRING);
    return string(out);
  }

  bool optional_text(std::optional<std::string>& out) {
    if (!more()) return fail(EOF_VALUE);
    if (peek() == 'n') {
      if (!literal("null")) return false;
      out.reset();
      return true;
    }
    if (peek() != '"') return unexpected(A_STRING);
    out.emplace();
    return string(*out);
  }

  template <class Int>
  bool integer(Int& out, std::string_view expected) {
    if (!more()) return fail(EOF_VALUE);
    if (peek() != '-' && !is_digit(peek())) return unexpected(expected);
    Number found;
    if (!number(found, true)) return false;
    if (found.is_float) return invalid_type(describe(found), expected);
    if (found.negative && found.magnitude != 0) {
      if constexpr (std::numeric_limits<Int>::is_signed) {
        // Every negative integer that is not floating point fits in 64 bits.
        out = static_cast<Int>(~found.magnitude + 1);
        return true;
      } else {
        return invalid_value(found, expected);
      }
    }
    if (found.magnitude > std::numeric_limits<Int>::max()) return invalid_value(found, expected);
    out = static_cast<Int>(found.magnitude);
    return true;
  }

  // A value of any kind, validated and dropped; nesting is tracked on a stack of its own, so
  // any depth reads.
  bool skip() {
    std::string open;
    for (;;) {
      if (!more()) return fail(EOF_VALUE);
      char c = peek();
      if (c == '[' || c == '{') {
        take();
        if (!more()) return fail(c == '[' ? EOF_LIST : EOF_OBJECT);
        if (peek() != (c == '[' ? ']' : '}')) {
          open += c;
          if (c == '{' && !(member_key(scratch_) && member_colon())) return false;
          continue;
        }
        take();
      } else if (!scalar()) {
        return false;
      }
      for (;;) {
        if (open.empty()) return true;
        bool closed = false;
        if (!(open.back() == '[' ? after_element(closed) : after_member(closed))) return false;
        if (!closed) {
          if (open.back() == '{' && !(member_key(scratch_) && member_colon())) return false;
          break;
        }
        open.pop_back();
      }
    }
  }

  // --- the frame of objects and arrays ---

  // After an opening brace or bracket: true when it closes at once (and takes the closer).
  bool empty(char closer, std::string_view eof, bool& closed) {
    if (!more()) return fail(eof);
    closed = peek() == closer;
    if (closed) take();
    return true;
  }

  bool member_key(std::string& key) {
    if (peek() != '"') return fail_at_next(KEY_MUST_BE_STRING);
    return string(key);
  }

  bool member_colon() {
    if (!more()) return fail(EOF_OBJECT);
    if (peek() != ':') return fail_at_next(EXPECTED_COLON);
    take();
    return true;
  }

  // After a member's value: a comma before the next key, or the closing brace (taken).
  bool after_member(bool& closed) {
    if (!more()) return fail(EOF_OBJECT);
    closed = peek() == '}';
    if (!closed && peek() != ',') return fail_at_next(EXPECTED_OBJECT_NEXT);
    take();
    if (closed) return true;
    if (!more()) return fail(EOF_OBJECT);
    if (peek() == '}') return fail_at_next(TRAILING_COMMA);
    return true;
  }

  // After an element: a comma before the next element, or the closing bracket (taken).
  bool after_element(bool& closed) {
    if (!more()) return fail(EOF_LIST);
    closed = peek() == ']';
    if (!closed && peek() != ',') return fail_at_next(EXPECTED_LIST_NEXT);
    take();
    if (closed) return true;
    if (!more()) return fail(EOF_VALUE);
    if (peek() == ']') return fail_at_next(TRAILING_COMMA);
    return true;
  }

  // The value at hand is not of the expected kind: read it for its description.
  bool unexpected(std::string_view expected) {
    switch (peek()) {
      case '"':
        if (!string(scratch_)) return false;
        return invalid_type("string \"" + scratch_ + '"', expected);
      case 'n':
        if (!literal("null")) return false;
        return fail("invalid type: null, expected " + std::string(expected));
      case 't':
        if (!literal("true")) return false;
        return invalid_type("boolean `true`", expected);
      case 'f':
        if (!literal("false")) return false;
        return invalid_type("boolean `false`", expected);
      case '[':
        take();
        return invalid_type("sequence", expected);
      case '{':
        take();
        return invalid_type("map", expected);
      default:
        break;
    }
    if (peek() != '-' && !is_digit(peek())) return fail_at_next(EXPECTED_VALUE);
    Number found;
    if (!number(found, true)) return false;
    return invalid_type(describe(found), expected);
  }

 private:
  bool invalid_type(const std::string& found, std::string_view expected) {
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }
  bool invalid_value(const Number& found, std::string_view expected) {
    return fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
  }

  bool scalar() {
    char c = peek();
    if (c == '"') return string(scratch_);
    if (c == 'n') return literal("null");
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == '-' || is_digit(c)) {
      Number ignored;
      return number(ignored, false);
    }
    return fail_at_next(EXPECTED_VALUE);
  }

  bool literal(std::string_view word) {
    for (char expected : word) {
      if (pos_ == text_.size()) return fail(EOF_VALUE);
      if (text_[pos_] != expected) return fail_at_next(EXPECTED_IDENT);
      take();
    }
    return true;
  }

  // The grammar of a number; with `convert`, also its value.
  bool number(Number& out, bool convert) {
    std::size_t start = pos_;
    out = Number{};
    if (peek() == '-') {
      out.negative = true;
      take();
    }
    if (pos_ == text_.size()) return fail(EOF_VALUE);
    if (!is_digit(text_[pos_])) return fail_at_next(INVALID_NUMBER);
    bool too_long = false;
    if (text_[pos_] == '0') {
      take();
      if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_at_next(INVALID_NUMBER);
    } else {
      for (; pos_ < text_.size() && is_digit(text_[pos_]); take()) {
        auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
        if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          too_long = true;
        }
        out.magnitude = out.magnitude * 10 + digit;
      }
    }
    bool whole = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      take();
      if (!digits()) return false;
      whole = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      take();
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) take();
      if (!digits()) return false;
      whole = false;
    }
    constexpr std::uint64_t LOWEST_MAGNITUDE = std::uint64_t{1} << 63;
    if (whole && !too_long && (!out.negative || out.magnitude <= LOWEST_MAGNITUDE)) return true;
    out.is_float = true;
    if (!convert) return true;
    std::string_view written = text_.substr(start, pos_ - start);
    auto result = std::from_chars(written.data(), written.data() + written.size(), out.value);
    if (result.ec == std::errc::result_out_of_range) {
      if (overflows(written)) return fail(NUMBER_OUT_OF_RANGE);
      out.value = out.negative ? -0.0 : 0.0;
    }
    return true;
  }

  // One or more digits, as after a decimal point or an exponent.
  bool digits() {
    if (pos_ == text_.size()) return fail(EOF_VALUE);
    if (!is_digit(text_[pos_])) return fail_at_next(INVALID_NUMBER);
    while (pos_ < text_.size() && is_digit(text_[pos_])) take();
    return true;
  }

  // A string from its opening quote, escapes resolved.
  bool string(std::string& out) {
    take();
    out.clear();
    for (;;) {
      std::size_t run = pos_;
      while (pos_ < text_.size() && !STRING_STOPS[static_cast<unsigned char>(text_[pos_])]) {
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (pos_ == text_.size()) return fail(EOF_STRING);
      char c = text_[pos_];
      if (c == '"') {
        take();
        return true;
      }
      if (c != '\\') return fail_at_next(CONTROL_CHARACTER);
      take();
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    if (pos_ == text_.size()) return fail(EOF_STRING);
    char c = text_[pos_];
    take();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return fail(INVALID_ESCAPE);
    }
  }

  // After \u: four hex digits; a leading surrogate must be followed by \u and a trailing one.
  bool unicode_escape(std::string& out) {
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(INVALID_CODE_POINT);
    if (code >= 0xD800 && code <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (pos_ == text_.size()) return fail(EOF_STRING);
        if (text_[pos_] != expected) return fail_at_next(END_OF_HEX_ESCAPE);
        take();
      }
      std::uint32_t trailing = 0;
      if (!hex4(trailing)) return false;
      if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(LONE_LEADING_SURROGATE);
      code = 0x10000 + ((code - 0xD800) << 10) + (trailing - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  bool hex4(std::uint32_t& code) {
    for (int i = 0; i < 4; ++i) {
      if (pos_ == text_.size()) return fail(EOF_STRING);
      int digit = hex_value(text_[pos_]);
      if (digit < 0) return fail_at_next(INVALID_ESCAPE);
      code = code * 16 + static_cast<std::uint32_t>(digit);
      take();
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;
  std::string message_;
  std::size_t fault_at_ = 0;
};

// What the record reader needs to know of a record beyond its table.
struct JobShape {
  using Record = Job;
  static constexpr std::string_view NAME = "struct Job";
  static constexpr auto& FIELDS = JOB_FIELDS;
};

struct SettingsShape {
  using Record = Settings;
  static constexpr std::string_view NAME = "struct Settings";
  static constexpr auto& FIELDS = SETTINGS_FIELDS;
};

template <class Shape>
bool read_field(JsonReader& in, typename Shape::Record& record, std::size_t field) {
  return std::visit([&](auto member) { return in.value(record.*member); },
                    Shape::FIELDS[field].member);
}

std::string field_message(std::string_view what, std::string_view field) {
  std::string message(what);
  message += '`';
  message += field;
  message += '`';
  return message;
}

// Members in any order, each field at most once, unknown keys dropped with their values.
template <class Shape>
bool read_object(JsonReader& in, typename Shape::Record& record) {
  constexpr std::size_t COUNT = Shape::FIELDS.size();
  static_assert(COUNT <= 32, "one bit of `seen` per field");
  in.take();
  bool closed = false;
  if (!in.empty('}', EOF_OBJECT, closed)) return false;
  std::uint32_t seen = 0;
  std::string key;
  // Written records hold their fields in declared order, so the next one is tried first.
  std::size_t next_in_order = 0;
  while (!closed) {
    if (!in.member_key(key)) return false;
    std::size_t field = next_in_order < COUNT && key == Shape::FIELDS[next_in_order].name
                            ? next_in_order
                            : field_number(Shape::FIELDS, key);
    next_in_order = field + 1;
    if (field < COUNT && (seen >> field & 1)) {
      return in.fail(field_message("duplicate field ", Shape::FIELDS[field].name));
    }
    if (!in.member_colon()) return false;
    if (field < COUNT) {
      seen |= 1u << field;
      if (!read_field<Shape>(in, record, field)) return false;
    } else if (!in.skip()) {
      return false;
    }
    if (!in.after_member(closed)) return false;
  }
  for (std::size_t field = 0; field < COUNT; ++field) {
    if (!(seen >> field & 1) && !is_optional_field(Shape::FIELDS[field])) {
      return in.fail(field_message("missing field ", Shape::FIELDS[field].name));
    }
  }
  return true;
}

// Exactly one element per field, in declared order.
template <class Shape>
bool read_array(JsonReader& in, typename Shape::Record& record) {
  constexpr std::size_t COUNT = Shape::FIELDS.size();
  in.take();
  for (std::size_t field = 0; field < COUNT; ++field) {
    bool closed = false;
    if (field == 0) {
      if (!in.empty(']', EOF_LIST, closed)) return false;
    } else {
      if (!in.after_element(closed)) return false;
    }
    if (closed) {
      return in.fail("invalid length " + std::to_string(field) + ", expected " +
                     std::string(Shape::NAME) + " with " + std::to_string(COUNT) + " elements");
    }
    if (!read_field<Shape>(in, record, field)) return false;
  }
  if (!in.more()) return in.fail(EOF_LIST);
  if (in.peek() == ']') {
    in.take();
    return true;
  }
  if (in.peek() == ',') {
    in.take();
    if (in.more() && in.peek() == ']') return in.fail_at_next(TRAILING_COMMA);
  }
  return in.fail_at_next(TRAILING_CHARACTERS);
}

template <class Shape>
Result<typename Shape::Record> read_record(std::string_view text) {
  typename Shape::Record record;
  JsonReader in(text);
  bool read = false;
  if (!in.more()) {
    read = in.fail(EOF_VALUE);
  } else if (in.peek() == '{') {
    read = read_object<Shape>(in, record);
  } else if (in.peek() == '[') {
    read = read_array<Shape>(in, record);
  } else {
    read = in.unexpected(Shape::NAME);
  }
  if (!read || !in.at_end()) return in.error();
  return record;
}

}  // namespace

std::string job_to_json(const Job& job) {
  return record_to_json<JOB_FIELDS>(job);
}

std::string settings_to_json(const Settings& settings) {
  return record_to_json<SETTINGS_FIELDS>(settings);
}

Result<Job> job_from_json(std::string_view text) {
  return read_record<JobShape>(text);
}

Result<Settings> settings_from_json(std::string_view text) {
  return read_record<SettingsShape>(text);
}

std::size_t job_field_index(std::string_view key) {
  return field_number(JOB_FIELDS, key);
}

std::size_t settings_field_index(std::string_view key) {
  return field_number(SETTINGS_FIELDS, key);
}

}  // namespace qor
