/*
 * Tests how form bodies become Job and Settings records and how a Job is written back out as a
 * query. query_items splits a body on '&' into raw pairs. decode_form_value turns '+' and percent
 * escapes into UTF-8 text. read_signed and read_unsigned take only a sign and digits.
 * check_job_form and check_settings_form answer accepted, unprocessable or malformed, and give a
 * record only when accepted. job_from_form and settings_from_form work on split items and, in
 * strict mode, name the first fault as a FormError. append_job_query encodes the fourteen Job
 * fields in record order.
 */
#include "records/form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qor {
namespace {

// Holds every Job field once with values that need no decoding. Cases append items to it, and a
// later item for the same key overrides the earlier one.
const std::string JOB_BODY =
    "jid=7&job=WO1&part=P-1&qty=5&start=s1&stop=s2&checksum=7AF&chip=C1&vendor=V&part_type=T"
    "&date=d&lot=L1&user=U&machine=M";

// The record JOB_BODY must read as, in field order. A case's edit changes only the fields its
// appended items alter.
Job base_job() {
  return {7, "WO1", "P-1", 5, "s1", "s2", "7AF", "C1", "V", "T", "d", "L1", "U", "M"};
}

// A body and what its reader makes of it: the record (as it differs from the base record) when
// accepted, the reader's error when unprocessable.
template <class Record>
struct FormCase {
  // Also becomes the generated test name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::string body;
  FormAnswer answer;
  // Applied to a copy of the base record when the body is accepted. Null means the record must
  // equal the base unchanged.
  void (*edit)(Record&) = nullptr;
  // Compared only for unprocessable answers. Malformed cases leave it empty.
  FormError error = {};
};
using JobCase = FormCase<Job>;
using SettingsCase = FormCase<Settings>;

// Checks the whole-body answer and the record first. For unprocessable cases it then splits the
// body again and runs the reader in strict mode to compare the exact fault. Malformed cases stop
// after the answer.
template <class Record, class Reader>
void expect_read(const FormCase<Record>& c, const FormCheck<Record>& check, Record expected,
                 Reader reader) {
  ASSERT_EQ(check.answer, c.answer);
  if (c.answer == FormAnswer::accepted) {
    if (c.edit) c.edit(expected);
    ASSERT_TRUE(check.record.has_value());
    EXPECT_EQ(*check.record, expected);
  } else {
    EXPECT_FALSE(check.record.has_value());
  }
  if (c.answer == FormAnswer::unprocessable) {
    const std::vector<FormItem> items = query_items(c.body);
    // true selects strict mode, in which unknown keys are faults. This matches the checker, which
    // rejects KeyInOtherCase as unprocessable.
    const FormRead<Record> read = reader(items, true);
    ASSERT_TRUE(std::holds_alternative<FormError>(read));
    EXPECT_EQ(std::get<FormError>(read), c.error);
  }
}

// In each FormError the value is the raw text as sent, such as %FF or %203, not its decoded form.
// A key sent without '=' is reported with an empty value.
class JobForm : public testing::TestWithParam<JobCase> {};

// Each case's name field becomes its test name through the lambda that ends the instantiation.
TEST_P(JobForm, ReadsBody) {
  expect_read(GetParam(), check_job_form(GetParam().body), base_job(), job_from_form);
}

using enum FormAnswer;
using enum FormFault;

// Key order does not matter and _method items are ignored anywhere. The last value of a repeated
// key wins, yet a bad later value fails even after a good one. A key without '=' is an empty
// value, which text fields accept and numbers reject. Keys match raw and case-sensitively, so
// part%5Ftype is unknown. Numbers are read undecoded, so qty=%33 fails. With several fields
// missing, the first in record order is named. A further '=' makes the body malformed ahead of any
// other fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobForm,
    testing::Values(
        JobCase{"AllFields", JOB_BODY, accepted},
        JobCase{"OtherOrder",
                "machine=M&user=U&lot=L1&date=d&part_type=T&vendor=V&chip=C1&checksum=7AF"
                "&stop=s2&start=s1&qty=5&part=P-1&job=WO1&jid=7",
                accepted},
        JobCase{"MethodIgnored", "_method=post&" + JOB_BODY + "&_method=put", accepted},
        JobCase{"LastValueCounts", JOB_BODY + "&qty=1&qty=2", accepted, [](Job& j) { j.qty = 2; }},
        JobCase{"PlusAndPercentBlank", JOB_BODY + "&job=a+b%20c", accepted,
                [](Job& j) { j.job = "a b c"; }},
        JobCase{"EncodedPlus", JOB_BODY + "&job=a%2Bb", accepted, [](Job& j) { j.job = "a+b"; }},
        JobCase{"LonePercentStays", JOB_BODY + "&job=100%", accepted,
                [](Job& j) { j.job = "100%"; }},
        JobCase{"PercentWithOneDigitStays", JOB_BODY + "&job=%4g%4", accepted,
                [](Job& j) { j.job = "%4g%4"; }},
        JobCase{"LowerCaseHex", JOB_BODY + "&job=%e2%82%AC", accepted,
                [](Job& j) { j.job = "\u20ac"; }},
        JobCase{"RawUtf8", JOB_BODY + "&vendor=\xc3\xa9", accepted,
                [](Job& j) { j.vendor = "\u00e9"; }},
        JobCase{"EmptyText", JOB_BODY + "&lot=", accepted, [](Job& j) { j.lot = ""; }},
        JobCase{"TextKeyWithoutValue", JOB_BODY + "&user", accepted, [](Job& j) { j.user = ""; }},
        JobCase{"EmptyItemsSkipped", "&&" + JOB_BODY + "&&&", accepted},
        JobCase{"NegativeJid", JOB_BODY + "&jid=-3", accepted, [](Job& j) { j.jid = -3; }},
        JobCase{"PlusJid", JOB_BODY + "&jid=+3", accepted, [](Job& j) { j.jid = 3; }},
        JobCase{"SmallestJid", JOB_BODY + "&jid=-9223372036854775808", accepted,
                [](Job& j) { j.jid = std::numeric_limits<std::int64_t>::min(); }},
        JobCase{"LargestQty", JOB_BODY + "&qty=18446744073709551615", accepted,
                [](Job& j) { j.qty = std::numeric_limits<std::uint64_t>::max(); }},
        JobCase{"LeadingZeros", JOB_BODY + "&qty=007", accepted, [](Job& j) { j.qty = 7; }},
        JobCase{
            "BadUtf8", JOB_BODY + "&job=%FF", unprocessable, nullptr, {bad_value, "job", "%FF"}},
        JobCase{
            "CutUtf8", JOB_BODY + "&job=%C3", unprocessable, nullptr, {bad_value, "job", "%C3"}},
        JobCase{"JidAboveRange",
                JOB_BODY + "&jid=9223372036854775808",
                unprocessable,
                nullptr,
                {bad_value, "jid", "9223372036854775808"}},
        JobCase{"JidSignsTogether",
                JOB_BODY + "&jid=+-3",
                unprocessable,
                nullptr,
                {bad_value, "jid", "+-3"}},
        JobCase{
            "JidMinusAlone", JOB_BODY + "&jid=-", unprocessable, nullptr, {bad_value, "jid", "-"}},
        JobCase{
            "JidWithoutValue", JOB_BODY + "&jid", unprocessable, nullptr, {bad_value, "jid", ""}},
        JobCase{
            "NegativeQty", JOB_BODY + "&qty=-3", unprocessable, nullptr, {bad_value, "qty", "-3"}},
        JobCase{"EmptyQty", JOB_BODY + "&qty=", unprocessable, nullptr, {bad_value, "qty", ""}},
        JobCase{"EncodedDigit",
                JOB_BODY + "&qty=%33",
                unprocessable,
                nullptr,
                {bad_value, "qty", "%33"}},
        JobCase{"BlankBeforeDigit",
                JOB_BODY + "&qty= 3",
                unprocessable,
                nullptr,
                {bad_value, "qty", " 3"}},
        JobCase{"EncodedBlankBeforeDigit",
                JOB_BODY + "&qty=%203",
                unprocessable,
                nullptr,
                {bad_value, "qty", "%203"}},
        JobCase{"QtyAboveRange",
                JOB_BODY + "&qty=18446744073709551616",
                unprocessable,
                nullptr,
                {bad_value, "qty", "18446744073709551616"}},
        JobCase{"QtyFraction",
                JOB_BODY + "&qty=3.0",
                unprocessable,
                nullptr,
                {bad_value, "qty", "3.0"}},
        JobCase{"InvalidRepeat",
                JOB_BODY + "&qty=1&qty=x",
                unprocessable,
                nullptr,
                {bad_value, "qty", "x"}},
        JobCase{"KeyInOtherCase",
                JOB_BODY + "&Jid=1",
                unprocessable,
                nullptr,
                {unexpected_key, "Jid", "1"}},
        JobCase{"EncodedKey",
                JOB_BODY + "&part%5Ftype=x",
                unprocessable,
                nullptr,
                {unexpected_key, "part%5Ftype", "x"}},
        JobCase{"EmptyKey", JOB_BODY + "&=x", unprocessable, nullptr, {unexpected_key, "", "x"}},
        JobCase{"UnknownKeyAlone",
                "flag&" + JOB_BODY,
                unprocessable,
                nullptr,
                {unexpected_key, "flag", ""}},
        JobCase{"MissingLot",
                "jid=7&job=WO1&part=P-1&qty=5&start=s1&stop=s2&checksum=7AF&chip=C1&vendor=V"
                "&part_type=T&date=d&user=U&machine=M",
                unprocessable,
                nullptr,
                {missing_field, "lot", ""}},
        JobCase{"MissingJidAndLot",
                "job=WO1&part=P-1&qty=5&start=s1&stop=s2&checksum=7AF&chip=C1&vendor=V"
                "&part_type=T&date=d&user=U&machine=M",
                unprocessable,
                nullptr,
                {missing_field, "jid", ""}},
        JobCase{"EmptyBody", "", unprocessable, nullptr, {missing_field, "jid", ""}},
        JobCase{"FurtherEqualsAtEnd", JOB_BODY + "&jid=1=2", malformed},
        JobCase{"FurtherEqualsFirst", "jid=1=2&" + JOB_BODY, malformed},
        JobCase{"FurtherEqualsAfterUnexpectedKey", "Jid=1&" + JOB_BODY + "&jid=1=2", malformed},
        JobCase{"FurtherEqualsAfterBadValue", "qty=x&jid=1=2", malformed},
        JobCase{"EqualsTwice", "==x", malformed}),
    [](const testing::TestParamInfo<JobCase>& info) { return info.param.name; });

// Holds every required Settings field and leaves machine out, so the base record has no machine.
const std::string SETTINGS_BODY =
    "printer_host=10.0.0.5&printer_port=9100&laser_host=laser.local&laser_port=4242";

// machine is the one optional field, and std::nullopt here means it was not sent.
Settings base_settings() {
  return {"10.0.0.5", 9100, "laser.local", 4242, std::nullopt};
}

class SettingsForm : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsForm, ReadsBody) {
  expect_read(GetParam(), check_settings_form(GetParam().body), base_settings(),
              settings_from_form);
}

// Unlike the other fields, machine with bad UTF-8 becomes absent instead of failing. Since the
// last item wins, machine=A&machine=%FF ends absent and machine=%FF&machine=B ends as B. A bad
// host value still fails. Ports take 0 to 65535, a leading '+' included, while 65536 and any minus
// sign are bad values. An empty body names printer_host, the first field in record order.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsForm,
    testing::Values(
        SettingsCase{"MachineNotSent", SETTINGS_BODY, accepted},
        SettingsCase{"MachineEmpty", SETTINGS_BODY + "&machine=", accepted,
                     [](Settings& s) { s.machine = ""; }},
        SettingsCase{"MachineText", SETTINGS_BODY + "&machine=L+01", accepted,
                     [](Settings& s) { s.machine = "L 01"; }},
        SettingsCase{"MachineBadUtf8", SETTINGS_BODY + "&machine=%FF", accepted},
        SettingsCase{"MachineMadeAbsentAgain", SETTINGS_BODY + "&machine=A&machine=%FF", accepted},
        SettingsCase{"MachineSetAgain", SETTINGS_BODY + "&machine=%FF&machine=B", accepted,
                     [](Settings& s) { s.machine = "B"; }},
        SettingsCase{"MethodIgnored", SETTINGS_BODY + "&_method=post", accepted},
        SettingsCase{"HostDecoded", SETTINGS_BODY + "&printer_host=a+b%2Ec", accepted,
                     [](Settings& s) { s.printer_host = "a b.c"; }},
        SettingsCase{"LargestPort", SETTINGS_BODY + "&printer_port=65535", accepted,
                     [](Settings& s) { s.printer_port = 65535; }},
        SettingsCase{"PortZero", SETTINGS_BODY + "&laser_port=0", accepted,
                     [](Settings& s) { s.laser_port = 0; }},
        SettingsCase{"PortWithPlus", SETTINGS_BODY + "&laser_port=+80", accepted,
                     [](Settings& s) { s.laser_port = 80; }},
        SettingsCase{"PortAboveRange",
                     SETTINGS_BODY + "&printer_port=65536",
                     unprocessable,
                     nullptr,
                     {bad_value, "printer_port", "65536"}},
        SettingsCase{"NegativePort",
                     SETTINGS_BODY + "&laser_port=-1",
                     unprocessable,
                     nullptr,
                     {bad_value, "laser_port", "-1"}},
        SettingsCase{"HostBadUtf8",
                     SETTINGS_BODY + "&laser_host=%FF",
                     unprocessable,
                     nullptr,
                     {bad_value, "laser_host", "%FF"}},
        SettingsCase{"KeyInOtherCase",
                     SETTINGS_BODY + "&Machine=x",
                     unprocessable,
                     nullptr,
                     {unexpected_key, "Machine", "x"}},
        SettingsCase{"MissingLaserPort",
                     "printer_host=h&printer_port=1&laser_host=l&machine=m",
                     unprocessable,
                     nullptr,
                     {missing_field, "laser_port", ""}},
        SettingsCase{"EmptyBody", "", unprocessable, nullptr, {missing_field, "printer_host", ""}},
        SettingsCase{"FurtherEquals", SETTINGS_BODY + "&machine=a=b", malformed}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// With strict set to false, both readers skip keys they do not know, even one whose value is not
// valid UTF-8, and still return the base records.
TEST(FormReaders, NotStrictSkipsUnknownKeys) {
  const std::string job_body = "Jid=1&" + JOB_BODY + "&extra=x";
  const std::vector<FormItem> job_items = query_items(job_body);
  const FormRead<Job> job = job_from_form(job_items, false);
  ASSERT_TRUE(std::holds_alternative<Job>(job));
  EXPECT_EQ(std::get<Job>(job), base_job());

  const std::string settings_body = SETTINGS_BODY + "&x=%FF";
  const std::vector<FormItem> settings_items = query_items(settings_body);
  const FormRead<Settings> settings = settings_from_form(settings_items, false);
  ASSERT_TRUE(std::holds_alternative<Settings>(settings));
  EXPECT_EQ(std::get<Settings>(settings), base_settings());
}

TEST(ReadNumber, TakesOnlySignAndDigitsWithinRange) {
  struct Case {
    std::string_view raw;
    std::optional<std::int64_t> as_signed;
    std::optional<std::uint64_t> as_unsigned;
  };
  // Both readers accept only an optional sign and decimal digits, so blanks, escapes, hex and
  // exponents fail. The unsigned reader rejects any minus sign, even in -0, which the signed
  // reader takes as 0. Each range ends exactly: 9223372036854775808 is one past the int64 maximum
  // but fits uint64, and 18446744073709551616 is one past the uint64 maximum.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-42", -42, std::nullopt},
      {"007", 7, 7},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-0", 0, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"-+1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"%31", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_signed(c.raw), c.as_signed) << c.raw;
    EXPECT_EQ(read_unsigned(c.raw), c.as_unsigned) << c.raw;
  }
}

// Empty items are dropped and the first '=' splits key from value. A missing '=' gives an empty
// value, and values stay encoded, as k=%3D shows.
TEST(QueryItems, SplitsByTheFormRule) {
  using Items = std::vector<FormItem>;
  EXPECT_EQ(query_items(""), Items{});
  EXPECT_EQ(query_items("a=1&b=2"), (Items{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(query_items("&&x&=y&"), (Items{{"x", ""}, {"", "y"}}));
  EXPECT_EQ(query_items("k=%3D&v"), (Items{{"k", "%3D"}, {"v", ""}}));
  // A further "=" ends the items where it stands.
  EXPECT_EQ(query_items("a=1&b=2=3&c=4"), (Items{{"a", "1"}}));
}

TEST(DecodeFormValue, DecodesPlusAndPercent) {
  // Two-digit hex escapes of either case become bytes, '+' becomes a blank and %2B stays a plus.
  // Incomplete or non-hex escapes are kept as written. The result must be valid UTF-8, so %ff
  // alone or the cut %E2%82 give nullopt, while %00 gives a NUL byte.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a+b%2Bc", "a b+c"},  {"100%", "100%"},         {"%zz%", "%zz%"},
      {"%41%62", "Ab"},      {"%C3%A9", "\u00e9"},     {"%00", std::string(1, '\0')},
      {"%ff", std::nullopt}, {"%E2%82", std::nullopt},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(decode_form_value(raw), text) << raw;
}

// The values are picked to need encoding: a negative jid, the uint64 maximum, blanks, '&', '+',
// '%', '#', '=', '/', ':', non-ASCII letters and empty fields.
TEST(JobQuery, HoldsTheFourteenFieldsInRecordOrder) {
  const Job job{.jid = -7,
                .job = "WO 1&2",
                .part = "P+1",
                .qty = 18446744073709551615u,
                .start = "2019-11-30 13:10:00",
                .stop = "",
                .checksum = "7AF",
                .chip = "50%",
                .vendor = "V#1",
                .part_type = "a=b",
                .date = "19/11/30",
                .lot = "",
                .user = "Jürgen",
                .machine = "M-1"};
  // append_job_query adds after what the string already holds, here job?, instead of replacing it.
  std::string link = "job?";
  append_job_query(link, job);
  // Blanks become %20 rather than '+', reserved signs and each UTF-8 byte become upper-case %XX
  // escapes, '-' stays as it is, and empty fields still appear as key=.
  EXPECT_EQ(link,
            "job?jid=-7&job=WO%201%262&part=P%2B1&qty=18446744073709551615"
            "&start=2019-11-30%2013%3A10%3A00&stop=&checksum=7AF&chip=50%25&vendor=V%231"
            "&part_type=a%3Db&date=19%2F11%2F30&lot=&user=J%C3%BCrgen&machine=M-1");
}

}  // namespace
}  // namespace qor
