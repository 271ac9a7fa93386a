/*
 * Appends HTML fragments to a caller's page string. append_escaped is the one escaping rule, and
 * both html_escape and the text form row use it. A form row is written as append_form_row_start,
 * then the value, then append_form_row_end, because the start leaves the double-quoted value
 * attribute open.
 */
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
  // Escaping only lengthens text, so its size is a lower bound: `a"b` grows from 3 to 8 bytes as
  // `a&quot;b`.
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
  // The value sits inside double quotes, so escaping the quote keeps a value from ending the
  // attribute early.
  append_escaped(page, value);
  append_form_row_end(page, read_only);
}

}  // namespace qor::console
