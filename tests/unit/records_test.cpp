/*
 * Tests the JSON form of Job and Settings records. The writers emit compact text in field order.
 * The readers accept either an object keyed by field name or an array of the values in field
 * order, and return a result with ok(), message() and the value. Refusals are pinned to exact
 * messages ending "at line L column C", with columns counting the characters of the line read so
 * far. A seeded random round trip checks that whatever the writer emits reads back equal.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qor {
namespace {

// The sample record; SAMPLE_TEXT is its exact written form and SAMPLE_ELEMENTS its values in array
// order.
Job sample_job() {
  Job job;
  job.jid = 0;
  job.job = "WO119B0849";
  job.part = "A502000699-1";
  job.qty = 5990;
  job.start = "2019-11-30 13:10:00";
  job.stop = "2019-11-30 19:48:16";
  job.checksum = "7AF";
  job.chip = "L036A";
  job.vendor = "VORNETA";
  job.part_type = "K7720QMB";
  job.date = "19/11/30";
  job.lot = "1927693LBCA";
  job.user = "SZ123456";
  job.machine = "localhost";
  return job;
}

// 272 bytes. Refusal columns in the tests below are counted from this length, e.g. a blank and one
// more character after it give column 274.
const std::string SAMPLE_TEXT =
    R"({"jid":0,"job":"WO119B0849","part":"A502000699-1","qty":5990,)"
    R"("start":"2019-11-30 13:10:00","stop":"2019-11-30 19:48:16","checksum":"7AF",)"
    R"("chip":"L036A","vendor":"VORNETA","part_type":"K7720QMB","date":"19/11/30",)"
    R"("lot":"1927693LBCA","user":"SZ123456","machine":"localhost"})";

// The sample's values as the array form, without the brackets.
const std::string SAMPLE_ELEMENTS =
    R"(0,"WO119B0849","A502000699-1",5990,"2019-11-30 13:10:00","2019-11-30 19:48:16",)"
    R"("7AF","L036A","VORNETA","K7720QMB","19/11/30","1927693LBCA","SZ123456","localhost")";

// Aggregate order is printer_host, printer_port, laser_host, laser_port, machine; machine is
// absent here, so it is written as null.
Settings sample_settings() {
  return Settings{"localhost", 9100, "127.0.0.1", 4242, std::nullopt};
}

const std::string SETTINGS_TEXT =
    R"({"printer_host":"localhost","printer_port":9100,"laser_host":"127.0.0.1",)"
    R"("laser_port":4242,"machine":null})";

// The sample text with one piece replaced.
std::string sample_with(std::string_view piece, std::string_view replacement) {
  std::string text = SAMPLE_TEXT;
  auto at = text.find(piece);
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value. A missing piece still fails the test, and replace at npos then throws out_of_range.
  EXPECT_NE(at, std::string::npos) << piece;
  return text.replace(at, piece.size(), replacement);
}

// --- writing -------------------------------------------------------------------------------

TEST(JobToJson, WritesTheSampleCompactlyInFieldOrder) {
  std::string text = job_to_json(sample_job());
  EXPECT_EQ(text, SAMPLE_TEXT);
  // Pinning the length as well catches a change that adds whitespace.
  EXPECT_EQ(text.size(), 272u);
}

TEST(SettingsToJson, WritesAnAbsentMachineAsNull) {
  std::string text = settings_to_json(sample_settings());
  EXPECT_EQ(text, SETTINGS_TEXT);
  EXPECT_EQ(text.size(), 106u);
}

TEST(SettingsToJson, WritesAPresentMachineAsAString) {
  Settings settings = sample_settings();
  // An empty machine is present and is written as "", unlike the absent one, which is written as
  // null.
  settings.machine = "";
  EXPECT_TRUE(settings_to_json(settings).ends_with(R"(,"machine":""})"));
  settings.machine = "LINE-7";
  EXPECT_TRUE(settings_to_json(settings).ends_with(R"(,"machine":"LINE-7"})"));
}

TEST(JobToJson, WritesNumbersInFull) {
  struct Case {
    std::int64_t jid;
    std::uint64_t qty;
    std::string_view start;
  };
  // Default strings are empty, so each case's prefix shows job and part as "". The edges of int64
  // and uint64 are written digit for digit.
  const Case cases[] = {
      {-42, 0, R"({"jid":-42,"job":"","part":"","qty":0,)"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
       R"({"jid":-9223372036854775808,"job":"","part":"","qty":18446744073709551615,)"},
      {std::numeric_limits<std::int64_t>::max(), 7,
       R"({"jid":9223372036854775807,"job":"","part":"","qty":7,)"},
  };
  for (const auto& c : cases) {
    Job job;
    job.jid = c.jid;
    job.qty = c.qty;
    std::string text = job_to_json(job);
    EXPECT_TRUE(text.starts_with(c.start)) << text;
    auto back = job_from_json(text);
    ASSERT_TRUE(back.ok()) << back.message();
    // Each written extreme reads back to the same record, so the writer and the reader agree at
    // the range ends.
    EXPECT_EQ(*back, job);
  }
}

TEST(JobToJson, EscapesByTheTable) {
  struct Case {
    std::string text;
    std::string_view written;
  };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"a\"b\\c\td\ne\x01", R"("a\"b\\c\td\ne\u0001")"},
      // The slash, DEL and the bytes of multi-byte characters are copied.
      {"/\x7f\xc3\xa9\xe2\x82\xac", "\"/\x7f\xc3\xa9\xe2\x82\xac\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    Job job;
    job.machine = c.text;
    std::string text = job_to_json(job);
    // machine is the last field, so its written value sits just before the closing brace.
    std::string expected = std::string(R"(,"machine":)") + std::string(c.written) + "}";
    EXPECT_TRUE(text.ends_with(expected)) << text;
    auto back = job_from_json(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->machine, c.text);
  }
}

// --- reading: records that read ------------------------------------------------------------

TEST(JobFromJson, ReadsTheForms) {
  Job sample = sample_job();
  Job minus_zero = sample;
  // "-0" for qty reads as 0, an unsigned integer.
  minus_zero.qty = 0;
  Job unicode = sample;
  // The expected bytes are the UTF-8 form of the escapes used in the "escapes resolved" case: the
  // surrogate pair becomes one four-byte character, and \/ becomes a plain slash.
  unicode.job = "j\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t";
  Job negative = sample;
  negative.jid = -42;
  const struct {
    std::string_view name;
    std::string text;
    Job job;
  } cases[] = {
      {"object", SAMPLE_TEXT, sample},
      {"array", "[" + SAMPLE_ELEMENTS + "]", sample},
      {"whitespace everywhere",
       " \t\r\n[ " + SAMPLE_ELEMENTS.substr(0, 1) + " \n,\t" + SAMPLE_ELEMENTS.substr(2) +
           "\r\n] \t\r\n",
       sample},
      {"object with whitespace", sample_with(R"({"jid":0,)", "\r\n{ \"jid\"\t:\n0 ,") + "\n ",
       sample},
      {"members in reverse order",
       R"({"machine":"localhost","user":"SZ123456","lot":"1927693LBCA","date":"19/11/30",)"
       R"("part_type":"K7720QMB","vendor":"VORNETA","chip":"L036A","checksum":"7AF",)"
       R"("stop":"2019-11-30 19:48:16","start":"2019-11-30 13:10:00","qty":5990,)"
       R"("part":"A502000699-1","job":"WO119B0849","jid":0})",
       sample},
      {"minus zero", sample_with("5990", "-0"), minus_zero},
      {"escapes resolved",
       sample_with(R"("WO119B0849")", R"("j\u00e9\uD83D\ude00\/\"\\\b\f\n\r\t")"), unicode},
      {"escaped key", sample_with(R"("jid":0)", R"("\u006aid":-42)"), negative},
      {"keys that name no field are dropped",
       sample_with(R"("jid":0,)", R"("Jid":"x","JID":[1,{"a":[true,false,null]}],"jid ":{},)"
                                  R"("":-1.5e-3,"jid":0,"x":1e999,"x":"\u0041",)"),
       sample},
      {"deeply nested value dropped",
       sample_with(R"("jid":0,)",
                   "\"deep\":" + std::string(10000, '[') + std::string(10000, ']') + ",\"jid\":0,"),
       sample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = job_from_json(c.text);
    ASSERT_TRUE(job.ok()) << job.message();
    EXPECT_EQ(*job, c.job);
  }
}

TEST(JobFromJson, ReadsTheWholeIntegerRanges) {
  const struct {
    std::string jid;
    std::string qty;
    std::int64_t want_jid;
    std::uint64_t want_qty;
  } cases[] = {
      {"-9223372036854775808", "18446744073709551615", std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::uint64_t>::max()},
      {"9223372036854775807", "0", std::numeric_limits<std::int64_t>::max(), 0},
      {"-0", "-0", 0, 0},
  };
  for (const auto& c : cases) {
    std::string text = sample_with(R"("jid":0,)", "\"jid\":" + c.jid + ",");
    // The first "5990" in the sample is qty's value, the only place it occurs.
    text.replace(text.find("5990"), 4, c.qty);
    auto job = job_from_json(text);
    ASSERT_TRUE(job.ok()) << job.message();
    EXPECT_EQ(job->jid, c.want_jid);
    EXPECT_EQ(job->qty, c.want_qty);
  }
}

// --- reading: exact messages ---------------------------------------------------------------

struct Refusal {
  std::string text;
  std::string message;
};

void expect_job_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    // Only the first 80 characters are traced, as some refused texts run to hundreds.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto job = job_from_json(c.text);
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.message(), c.message);
  }
}

TEST(JobFromJson, RefusesWhatIsNoRecord) {
  expect_job_refusals({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"null", "invalid type: null, expected struct Job at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Job at line 1 column 1"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct Job at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected struct Job at line 1 column 3)"},
      {"true", "invalid type: boolean `true`, expected struct Job at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct Job at line 1 column 5"},
      // Only blank, tab, line feed and carriage return are whitespace.
      {"\f{}", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
  });
}

TEST(JobFromJson, RefusesObjectsWithMissingOrRepeatedFields) {
  expect_job_refusals({
      {"{}", "missing field `jid` at line 1 column 2"},
      {R"({"Jid":1,"JID":2})", "missing field `jid` at line 1 column 17"},
      {sample_with(R"(,"machine":"localhost")", ""),
       "missing field `machine` at line 1 column 250"},
      {R"({"jid":1,"jid":1})", "duplicate field `jid` at line 1 column 14"},
      {R"({"jid":1,"qty":"x","jid":1})",
       R"(invalid type: string "x", expected u64 at line 1 column 18)"},
      {R"({"x":1,"\u006aid":1,"jid":2})", "duplicate field `jid` at line 1 column 25"},
  });
}

TEST(JobFromJson, RefusesIntegersOutOfTheirRange) {
  expect_job_refusals({
      {R"({"qty":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"qty":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 27"},
      {R"({"qty":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775808.0`, expected u64 at line 1 column 27"},
      {R"({"qty":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 27"},
      {R"({"qty":5990.0})",
       "invalid type: floating point `5990.0`, expected u64 at line 1 column 13"},
      {R"({"qty":5.99e3})",
       "invalid type: floating point `5990.0`, expected u64 at line 1 column 13"},
      {R"({"qty":"5990"})", R"(invalid type: string "5990", expected u64 at line 1 column 13)"},
      {R"({"jid":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"jid":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 27"},
      {R"({"jid":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected i64 at line 1 column 27"},
      {R"({"jid":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 27"},
      {R"({"jid":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {R"({"jid":2E+2})", "invalid type: floating point `200.0`, expected i64 at line 1 column 11"},
      {R"({"jid":1e-400})", "invalid type: floating point `0.0`, expected i64 at line 1 column 13"},
      {R"({"jid":1e400})", "number out of range at line 1 column 12"},
      {R"({"jid":1)" + std::string(400, '0') + "}", "number out of range at line 1 column 408"},
  });
}

TEST(JobFromJson, RefusesValuesOfTheWrongKind) {
  expect_job_refusals({
      {R"({"jid":"1"})", R"(invalid type: string "1", expected i64 at line 1 column 10)"},
      {R"({"jid":true})", "invalid type: boolean `true`, expected i64 at line 1 column 11"},
      {R"({"jid":null})", "invalid type: null, expected i64 at line 1 column 11"},
      {R"({"jid":[1]})", "invalid type: sequence, expected i64 at line 1 column 8"},
      {R"({"jid":{}})", "invalid type: map, expected i64 at line 1 column 8"},
      {R"({"job":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"job":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"machine":-2.50})",
       "invalid type: floating point `-2.5`, expected a string at line 1 column 16"},
  });
}

TEST(JobFromJson, RefusesMalformedJson) {
  expect_job_refusals({
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"jid")", "EOF while parsing an object at line 1 column 6"},
      {R"({"jid":)", "EOF while parsing a value at line 1 column 7"},
      {R"({"jid":1)", "EOF while parsing an object at line 1 column 8"},
      {R"({"jid":1,)", "EOF while parsing an object at line 1 column 9"},
      {R"({"jid)", "EOF while parsing a string at line 1 column 5"},
      {R"({"jid" 1})", "expected `:` at line 1 column 8"},
      {R"({"jid":1 "job")", "expected `,` or `}` at line 1 column 10"},
      {R"({"jid":1,})", "trailing comma at line 1 column 10"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"jid":x})", "expected value at line 1 column 8"},
      {R"({"jid":05})", "invalid number at line 1 column 9"},
      {R"({"jid":-})", "invalid number at line 1 column 9"},
      {R"({"jid":-)", "EOF while parsing a value at line 1 column 8"},
      {R"({"jid":1.})", "invalid number at line 1 column 10"},
      {R"({"jid":1e})", "invalid number at line 1 column 10"},
      {R"({"jid":1e+)", "EOF while parsing a value at line 1 column 10"},
      {R"({"jid":.5})", "expected value at line 1 column 8"},
      {R"({"jid":tru})", "expected ident at line 1 column 11"},
      {R"({"job":"a\qb"})", "invalid escape at line 1 column 11"},
      {R"({"job":"\u12G4"})", "invalid escape at line 1 column 13"},
      {R"({"job":"\u12)", "EOF while parsing a string at line 1 column 12"},
      {R"({"job":"\)", "EOF while parsing a string at line 1 column 9"},
      {R"({"job":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"job":"\uDC00"})", "invalid unicode code point at line 1 column 14"},
      {R"({"job":"\uD800"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"job":"\uD800\n"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"job":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {"{\"job\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {std::string("{\"job\":\"\0\"}", 11),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {SAMPLE_TEXT + " x", "trailing characters at line 1 column 274"},
      {"\n" + SAMPLE_TEXT + "\n  {}", "trailing characters at line 3 column 3"},
      {"{\n  \"jid\": x", "expected value at line 2 column 10"},
  });
}

// Skipped values under unknown keys are checked for syntax, though not for type or range.
TEST(JobFromJson, ValidatesTheValuesItDrops) {
  expect_job_refusals({
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b"}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":[[[]])", "EOF while parsing a list at line 1 column 10"},
      {R"({"x":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":fals})", "expected ident at line 1 column 10"},
      {R"({"x":]})", "expected value at line 1 column 6"},
      {R"({"x":1]})", "expected `,` or `}` at line 1 column 7"},
  });
}

TEST(JobFromJson, RefusesArraysOfTheWrongLength) {
  // Cutting at the last comma drops the fourteenth value, leaving thirteen.
  std::string thirteen = "[" + SAMPLE_ELEMENTS.substr(0, SAMPLE_ELEMENTS.rfind(',')) + "]";
  std::string fifteen = "[" + SAMPLE_ELEMENTS + ",1]";
  std::string comma = "[" + SAMPLE_ELEMENTS + ",]";
  std::string open = "[" + SAMPLE_ELEMENTS;
  // The text's length is the column of its last character, where each of these refusals is
  // reported.
  auto at_end = [](const std::string& text) { return std::to_string(text.size()); };
  expect_job_refusals({
      {"[]", "invalid length 0, expected struct Job with 14 elements at line 1 column 2"},
      {"[0]", "invalid length 1, expected struct Job with 14 elements at line 1 column 3"},
      {thirteen, "invalid length 13, expected struct Job with 14 elements at line 1 column " +
                     at_end(thirteen)},
      {fifteen,
       "trailing characters at line 1 column " + at_end(fifteen.substr(0, fifteen.size() - 1))},
      {comma, "trailing comma at line 1 column " + at_end(comma)},
      {open, "EOF while parsing a list at line 1 column " + at_end(open)},
      {open + ",", "trailing characters at line 1 column " + at_end(open + ",")},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[0,", "EOF while parsing a value at line 1 column 3"},
      {"[0,]", "trailing comma at line 1 column 4"},
      {"[0 1]", "expected `,` or `]` at line 1 column 4"},
      {"[,]", "expected value at line 1 column 2"},
      {"[0,\"a\",\"b\",\"5990\"]",
       R"(invalid type: string "5990", expected u64 at line 1 column 17)"},
  });
}

// --- settings ------------------------------------------------------------------------------

TEST(SettingsFromJson, KeepsAbsentAndEmptyMachinesApart) {
  Settings absent = sample_settings();
  Settings empty = absent;
  empty.machine = "";
  Settings named = absent;
  named.machine = "LINE-7";
  const std::string base =
      R"("printer_host":"localhost","printer_port":9100,"laser_host":"127.0.0.1",)"
      R"("laser_port":4242)";
  const struct {
    std::string text;
    Settings settings;
  } cases[] = {
      {SETTINGS_TEXT, absent},
      {"{" + base + "}", absent},
      {"{" + base + R"(,"machine":""})", empty},
      {"{" + base + R"(,"machine":"LINE-7"})", named},
      {R"({"machine":"LINE-7",)" + base + "}", named},
      {R"(["localhost",9100,"127.0.0.1",4242,null])", absent},
      {R"(["localhost",9100,"127.0.0.1",4242,""])", empty},
      {R"(  ["localhost" , 9100 , "127.0.0.1" , 4242 , "LINE-7" ]  )", named},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = settings_from_json(c.text);
    ASSERT_TRUE(settings.ok()) << settings.message();
    EXPECT_EQ(*settings, c.settings);
    // has_value is compared on its own, so an empty machine cannot pass as an absent one.
    EXPECT_EQ(settings->machine.has_value(), c.settings.machine.has_value());
  }
}

TEST(SettingsFromJson, ReadsThePortRange) {
  const struct {
    std::string port;
    std::uint16_t want;
  } cases[] = {{"0", 0}, {"-0", 0}, {"65535", 65535}, {"9100", 9100}};
  for (const auto& c : cases) {
    auto settings = settings_from_json(R"({"printer_host":"","printer_port":)" + c.port +
                                       R"(,"laser_host":"","laser_port":1})");
    ASSERT_TRUE(settings.ok()) << settings.message();
    EXPECT_EQ(settings->printer_port, c.want);
  }
}

TEST(SettingsFromJson, RefusesWithExactMessages) {
  const Refusal cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
      {"{}", "missing field `printer_host` at line 1 column 2"},
      {R"({"printer_host":"a","printer_port":1,"laser_host":"b"})",
       "missing field `laser_port` at line 1 column 54"},
      {R"({"printer_port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 21"},
      {R"({"laser_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 16"},
      {R"({"laser_port":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected u16 at line 1 column 34"},
      {R"({"laser_port":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u16 at line 1 column 34"},
      {R"({"laser_port":1.0})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 17"},
      {R"({"laser_port":"4242"})",
       R"(invalid type: string "4242", expected u16 at line 1 column 20)"},
      {R"({"machine":null,"machine":null})", "duplicate field `machine` at line 1 column 25"},
      {R"({"machine":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"machine":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 16"},
      {R"(["localhost",9100,"127.0.0.1",4242])",
       "invalid length 4, expected struct Settings with 5 elements at line 1 column 35"},
      {R"(["localhost",9100,"127.0.0.1",4242,null,null])",
       "trailing characters at line 1 column 41"},
      {R"(["localhost",9100,"127.0.0.1",4242,null,])", "trailing comma at line 1 column 41"},
      {SETTINGS_TEXT + SETTINGS_TEXT, "trailing characters at line 1 column 107"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = settings_from_json(c.text);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.message(), c.message);
  }
}

// --- field names ---------------------------------------------------------------------------

TEST(FieldIndex, MatchesNamesExactly) {
  const std::string_view job_names[] = {"jid",  "job",      "part", "qty",    "start",
                                        "stop", "checksum", "chip", "vendor", "part_type",
                                        "date", "lot",      "user", "machine"};
  // The index of each name is its position in field order.
  for (std::size_t i = 0; i < JOB_FIELD_COUNT; ++i) EXPECT_EQ(job_field_index(job_names[i]), i);
  const std::string_view settings_names[] = {"printer_host", "printer_port", "laser_host",
                                             "laser_port", "machine"};
  for (std::size_t i = 0; i < SETTINGS_FIELD_COUNT; ++i) {
    EXPECT_EQ(settings_field_index(settings_names[i]), i);
  }
  const std::string_view not_job[] = {
      "", "Jid", "JID", "ji", "jidx", " jid", "jid ", "printer_host", std::string_view("jid\0", 4)};
  for (std::string_view key : not_job) {
    // A name that matches no field returns the field count, one past the last index.
    EXPECT_EQ(job_field_index(key), JOB_FIELD_COUNT) << key;
  }
  for (std::string_view key : {"", "machin", "Machine", "printer", "jid", "laser_port_"}) {
    EXPECT_EQ(settings_field_index(key), SETTINGS_FIELD_COUNT) << key;
  }
}

// --- round trip ----------------------------------------------------------------------------

// Texts of every byte, weighted towards the ones the writer must escape.
std::string random_text(std::mt19937_64& random) {
  // The explicit length 12 keeps the trailing NUL; the bytes after it are multi-byte characters
  // whose bytes are picked one at a time.
  static const std::string special =
      std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0", 12) + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string text;
  // Lengths from 0 to 23, so empty strings occur too.
  std::size_t length = random() % 24;
  for (std::size_t i = 0; i < length; ++i) {
    switch (random() % 3) {
      case 0:
        // Single bytes of multi-byte characters, like the random bytes of case 1, can leave
        // incomplete UTF-8 sequences; the round trip shows these are copied and read back
        // unchanged.
        text += special[random() % special.size()];
        break;
      case 1:
        text += static_cast<char>(random() % 256);
        break;
      default:
        text += static_cast<char>('a' + random() % 26);
    }
  }
  return text;
}

template <class Int>
Int random_integer(std::mt19937_64& random) {
  // Edges of the range as often as anything else.
  switch (random() % 4) {
    case 0:
      return std::numeric_limits<Int>::min();
    case 1:
      return std::numeric_limits<Int>::max();
    case 2:
      return static_cast<Int>(random() % 3);
    default:
      // The cast keeps the low bits of the random value, giving any value of the type.
      return static_cast<Int>(random());
  }
}

TEST(RoundTrip, EveryWrittenRecordReadsBackEqual) {
  // A fixed seed makes each run produce the same records, so a failure repeats.
  std::mt19937_64 random(20191130);
  for (int i = 0; i < 3000; ++i) {
    Job job;
    job.jid = random_integer<std::int64_t>(random);
    job.qty = random_integer<std::uint64_t>(random);
    for (std::string* text :
         {&job.job, &job.part, &job.start, &job.stop, &job.checksum, &job.chip, &job.vendor,
          &job.part_type, &job.date, &job.lot, &job.user, &job.machine}) {
      *text = random_text(random);
    }
    std::string written = job_to_json(job);
    // No written byte is below 0x20: all control bytes are escaped, and bytes from 0x80 up pass
    // the unsigned comparison.
    for (char c : written) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << written;
    auto back = job_from_json(written);
    ASSERT_TRUE(back.ok()) << back.message() << "\n" << written;
    ASSERT_EQ(*back, job) << written;

    Settings settings;
    settings.printer_host = random_text(random);
    settings.printer_port = random_integer<std::uint16_t>(random);
    settings.laser_host = random_text(random);
    settings.laser_port = random_integer<std::uint16_t>(random);
    // The machine is absent in about a third of the records; of the rest, about a quarter get an
    // empty string.
    if (random() % 3 != 0) settings.machine = random() % 4 == 0 ? "" : random_text(random);
    written = settings_to_json(settings);
    auto settings_back = settings_from_json(written);
    ASSERT_TRUE(settings_back.ok()) << settings_back.message() << "\n" << written;
    ASSERT_EQ(*settings_back, settings) << written;
    ASSERT_EQ(settings_back->machine.has_value(), settings.machine.has_value());
  }
}

}  // namespace
}  // namespace qor
