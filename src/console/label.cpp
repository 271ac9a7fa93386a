/*
 * Turns a job into printer command text by walking LABEL_TEMPLATE line by line: each line is its
 * fixed text, then the value its kind selects, then CRLF. Text values keep everything but control
 * characters, while the QR line's payload is built from QR_FIELDS with each value passed through
 * label_clean. The quantity is formatted once and shared by its two lines and the QR data.
 * SAMPLE_JOB and TEST_LABEL are a matching pair: traced through the template,
 * job_label(SAMPLE_JOB) yields exactly TEST_LABEL.
 */
#include "console/label.h"

#include "base/chars.h"
#include "console/html.h"
#include "records/unicode.h"

namespace qor::console {

// Allocated with new and never deleted, so the reference stays valid through static destruction.
const Job& SAMPLE_JOB = *new Job{
    .jid = 0,
    .job = "WO119B0849",
    .part = "A502000699-1",
    .qty = 5990,
    .start = "2019-11-30 13:10:00",
    .stop = "2019-11-30 19:48:16",
    .checksum = "7AF",
    .chip = "L036A",
    .vendor = "VORNETA",
    .part_type = "K7720QMB",
    .date = "19/11/30",
    .lot = "1927693LBCA",
    .user = "SZ123456",
    .machine = "MOLD-CELL-A",
};

const std::string_view TEST_LABEL =
    "\x02L\r\n"
    "yUGB\r\n"
    "1911uC001800040P008P008B9A4B5A5BAC50000\r\n"
    "191100201800075: WO119B0849\r\n"
    "1e0202001600040BWO119B0849\r\n"
    "1911uC001400040P008P008C1CFBAC50000\r\n"
    "191100301400065: A502000699-1\r\n"
    "1e0202001200040BA502000699-1\r\n"
    "1911uC001400200P008P008CAFDC1BF0000\r\n"
    "191100201400225: 5990\r\n"
    "1e0202001200200B5990\r\n"
    "1911uC001000040P008P008BFAACABCCAB1BCE40000\r\n"
    "191100201000085: 2019-11-30 13:10:00\r\n"
    "1911uC001000200P008P008BDE1CAF8CAB1BCE40000\r\n"
    "191100201000245: 2019-11-30 19:48:16\r\n"
    "191100200800040CHECKSUM: 7AF\r\n"
    "1911uC000800200P008P008B3CCCABDB1E0C2EB0000\r\n"
    "191100200800245: L036A\r\n"
    "1911uC000600040P008P008B3A7BCD20000\r\n"
    "191100200600065: VORNETA\r\n"
    "1e0202000400040BVORNETA\r\n"
    "191100200600200TYPE: K7720QMB\r\n"
    "191100200480200USER: SZ123456\r\n"
    "191100200360200MACH: MOLD-CELL-A\r\n"
    "1911uC000200040P008P008D6C6D4ECC8D5C6DA0000\r\n"
    "191100200200090: 19/11/30\r\n"
    "1e0202000000040B19/11/30\r\n"
    "1911uC000200200P008P008B3F6B3A7C5FABAC50000\r\n"
    "191100200200250: 1927693LBCA\r\n"
    "1e0202000000200B1927693LBCA\r\n"
    "1W1d4400001300300PA502000699-1;L1927693LBCA;D191130;VVORNETA;Q5990;R2019-11-30194816;"
    "USZ123456;CL036A;MMOLD-CELL-A\r\r\n"
    "E\r\n";

namespace {

// What follows a line's fixed text.
enum class Value { none, text, b_value, quantity, quantity_b, qr };

struct LabelLine {
  std::string_view fixed;
  Value value = Value::none;
  std::string Job::*field = nullptr;
};

// The caption lines carry their Chinese captions as GB2312 codes in hexadecimal.
constexpr LabelLine LABEL_TEMPLATE[] = {
    {"\x02L"},
    {"yUGB"},
    {"1911uC001800040P008P008B9A4B5A5BAC50000"},  // work order number
    {"191100201800075: ", Value::text, &Job::job},
    {"1e0202001600040", Value::b_value, &Job::job},
    {"1911uC001400040P008P008C1CFBAC50000"},  // part number
    {"191100301400065: ", Value::text, &Job::part},
    {"1e0202001200040", Value::b_value, &Job::part},
    {"1911uC001400200P008P008CAFDC1BF0000"},  // quantity
    {"191100201400225: ", Value::quantity},
    {"1e0202001200200", Value::quantity_b},
    {"1911uC001000040P008P008BFAACABCCAB1BCE40000"},  // start time
    {"191100201000085: ", Value::text, &Job::start},
    {"1911uC001000200P008P008BDE1CAF8CAB1BCE40000"},  // end time
    {"191100201000245: ", Value::text, &Job::stop},
    {"191100200800040CHECKSUM: ", Value::text, &Job::checksum},
    {"1911uC000800200P008P008B3CCCABDB1E0C2EB0000"},  // program code
    {"191100200800245: ", Value::text, &Job::chip},
    {"1911uC000600040P008P008B3A7BCD20000"},  // manufacturer
    {"191100200600065: ", Value::text, &Job::vendor},
    {"1e0202000400040", Value::b_value, &Job::vendor},
    {"191100200600200TYPE: ", Value::text, &Job::part_type},
    {"191100200480200USER: ", Value::text, &Job::user},
    {"191100200360200MACH: ", Value::text, &Job::machine},
    {"1911uC000200040P008P008D6C6D4ECC8D5C6DA0000"},  // manufacture date
    {"191100200200090: ", Value::text, &Job::date},
    {"1e0202000000040", Value::b_value, &Job::date},
    {"1911uC000200200P008P008B3F6B3A7C5FABAC50000"},  // factory lot number
    {"191100200200250: ", Value::text, &Job::lot},
    {"1e0202000000200", Value::b_value, &Job::lot},
    {"1W1d4400001300300", Value::qr},
    {"E"},
};

// The QR fields in order; no field means the quantity text.
struct QrField {
  char letter;
  std::string Job::*field;
};
constexpr QrField QR_FIELDS[] = {
    {'P', &Job::part}, {'L', &Job::lot},  {'D', &Job::date}, {'V', &Job::vendor},  {'Q', nullptr},
    {'R', &Job::stop}, {'U', &Job::user}, {'C', &Job::chip}, {'M', &Job::machine},
};

bool is_control(char32_t c) {
  // Covers the C0 controls, DEL and the C1 range; tab, CR and LF fall in the first, so a value
  // cannot split its line.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_kept(char32_t c) {
  return (c < 0x80 && (is_ascii_alnum(static_cast<char>(c)) || c == '-')) ||
         is_alphabetic_or_number(c);
}

// The text with every control character dropped, so no value can break its line. Bytes that
// are not UTF-8 stay: none of them is a line end.
void append_text_value(std::string& label, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = next_utf8(text, pos);
    // next_utf8 reports length 0 for a byte that starts no valid character; such a byte is copied
    // on its own and the scan moves one byte on.
    const std::size_t length = c.length == 0 ? 1 : c.length;
    if (c.length == 0 || !is_control(c.code)) label.append(text.substr(pos, length));
    pos += length;
  }
}

}  // namespace

std::string label_clean(std::string_view text) {
  std::string clean;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = next_utf8(text, pos);
    if (c.length == 0) {
      ++pos;  // not a character: dropped
      continue;
    }
    // For the sample's stop time "2019-11-30 19:48:16" only digits and hyphens are kept, giving
    // "2019-11-30194816".
    if (is_kept(c.code)) clean.append(text.substr(pos, c.length));
    pos += c.length;
  }
  return clean;
}

std::string qr_payload(const Job& job, std::string_view quantity_text) {
  std::string payload;
  for (const QrField& field : QR_FIELDS) {
    // A ';' goes before every field but the first, and each field adds its letter, so an empty
    // value still leaves its letter behind.
    if (!payload.empty()) payload += ';';
    payload += field.letter;
    // Dereferencing the member pointer reads that Job field; for 'Q' the field is null and the
    // caller's quantity text is used instead.
    payload += label_clean(field.field ? std::string_view(job.*field.field) : quantity_text);
  }
  return payload;
}

std::string job_label(const Job& job) {
  std::string quantity_text;
  // Formatted once: the quantity line, its 'B' line and the QR field all use this text.
  append_decimal(quantity_text, job.qty);

  std::string label;
  label.reserve(1024);
  for (const LabelLine& line : LABEL_TEMPLATE) {
    label += line.fixed;
    switch (line.value) {
      case Value::none:
        break;
      case Value::text:
        // Only this line kind and b_value dereference line.field; on the other kinds it stays
        // null.
        append_text_value(label, job.*line.field);
        break;
      case Value::b_value:
        // A b_value line is the same field as a text line with a 'B' before the value, e.g.
        // "1e0202001600040" + 'B' + "WO119B0849" for the sample.
        label += 'B';
        append_text_value(label, job.*line.field);
        break;
      case Value::quantity:
        label += quantity_text;
        break;
      case Value::quantity_b:
        label += 'B';
        label += quantity_text;
        break;
      case Value::qr:
        // The sample's payload starts "PA502000699-1;L1927693LBCA;D191130": the date "19/11/30"
        // loses its slashes in label_clean.
        label += qr_payload(job, quantity_text);
        // Of all lines only the QR data's ends in CR CR LF; the layout has it so.
        label += '\r';
        break;
    }
    label += "\r\n";
  }
  return label;
}

}  // namespace qor::console
