// The pieces every console page and job-form link is built from.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/chars.h"
#include "records/records.h"

namespace qor::console {

// Replaces exactly the double quote, "&", "<" and ">" by their entities; the apostrophe stays.
void append_escaped(std::string& page, std::string_view text);
std::string html_escape(std::string_view text);

// The two halves of a form row around its value.
void append_form_row_start(std::string& page, std::string_view label, std::string_view name);
void append_form_row_end(std::string& page, bool read_only);

// One labelled field of the job and settings forms, up to and including its "<br>".
void append_form_row(std::string& page, std::string_view label, std::string_view name,
                     std::string_view value, bool read_only = false);
template <std::integral Number>
void append_form_row(std::string& page, std::string_view label, std::string_view name, Number value,
                     bool read_only = false) {
  append_form_row_start(page, label, name);
  append_decimal(page, value);
  append_form_row_end(page, read_only);
}

}  // namespace qor::console
