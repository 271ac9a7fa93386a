/*
 * Percent-encodes text for query strings and writes a job's fields as a query in a fixed key
 * order, with integers in decimal and texts encoded.
 */
#include "records/form.h"

#include <charconv>

namespace qor {

namespace {

// Letters, digits and "-._~" pass through, and every other byte, space included, becomes a "%XX"
// escape.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

template <class Number>
void append_number(std::string& link, Number number) {
  // Twenty-four bytes hold any 64-bit decimal with its sign; to_chars writes no terminator, so
  // only the bytes up to its end pointer are appended.
  char digits[24];
  link.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

}  // namespace

void append_url_encoded(std::string& link, std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      link += c;
    } else {
      link += '%';
      // The high nibble goes first, then the low one, in upper case, so a blank (0x20) becomes
      // "%20".
      link += HEX[byte >> 4];
      link += HEX[byte & 0x0F];
    }
  }
}

std::string url_encode(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  append_url_encoded(encoded, value);
  return encoded;
}

void append_job_query(std::string& link, const Job& job) {
  link += "jid=";
  append_number(link, job.jid);
  const auto text = [&link](std::string_view key, const std::string& value) {
    link += key;
    append_url_encoded(link, value);
  };
  text("&job=", job.job);
  text("&part=", job.part);
  link += "&qty=";
  append_number(link, job.qty);
  text("&start=", job.start);
  text("&stop=", job.stop);
  text("&checksum=", job.checksum);
  text("&chip=", job.chip);
  text("&vendor=", job.vendor);
  text("&part_type=", job.part_type);
  text("&date=", job.date);
  text("&lot=", job.lot);
  text("&user=", job.user);
  text("&machine=", job.machine);
}

}  // namespace qor
