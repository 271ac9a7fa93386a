#include "console/html.h"

namespace qor::console {

void append_escaped(std::string& page, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        page += "&quot;";
        break;
      case '&':
        page += "&amp;";
        break;
      case '<':
        page += "&lt;";
        break;
      case '>':
        page += "&gt;";
        break;
      default:
        page += c;
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  append_escaped(escaped, text);
  return escaped;
}

namespace {

// One blank before "margin-right", unlike the two of the answer page's rows.
constexpr std::string_view FORM_ROW_TAG =
    "<div align=\"right\" style=\" margin-right:1em; margin-bottom: 6px; display: "
    "inline-block;width:100px; \">";

}  // namespace

void append_form_row_start(std::string& page, std::string_view label, std::string_view name) {
  page += FORM_ROW_TAG;
  page += "<span>";
  page += label;
  page += "</span></div><input type=\"input\" name=\"";
  page += name;
  page += "\" value=\"";
}

void append_form_row_end(std::string& page, bool read_only) {
  page += '"';
  if (read_only) page += " readonly=\"readonly\"";
  page += "><br>";
}

void append_form_row(std::string& page, std::string_view label, std::string_view name,
                     std::string_view value, bool read_only) {
  append_form_row_start(page, label, name);
  append_escaped(page, value);
  append_form_row_end(page, read_only);
}

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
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
  append_decimal(link, job.jid);
  const auto text = [&link](std::string_view key, const std::string& value) {
    link += key;
    append_url_encoded(link, value);
  };
  text("&job=", job.job);
  text("&part=", job.part);
  link += "&qty=";
  append_decimal(link, job.qty);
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

}  // namespace qor::console
