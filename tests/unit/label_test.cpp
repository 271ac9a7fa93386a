/*
 * Checks job_label, which lays a job out as fixed label text: plain lines, 'B' lines and one QR
 * line. It also checks qr_payload and label_clean. TEST_LABEL is the 1059-byte label of
 * SAMPLE_JOB, and most tests build their expectation by swapping single lines of it with replaced,
 * so any other byte that moves fails the comparison.
 */
#include "console/label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace qor::console {
namespace {

std::size_t count(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The label with one whole line (its line end included) put in place of another.
std::string replaced(std::string label, std::string_view line, std::string_view by) {
  const std::size_t at = label.find(line);
  // A missing line fails here and the label comes back unchanged, so the caller's comparison fails
  // too.
  EXPECT_NE(at, std::string::npos) << line;
  if (at != std::string::npos) label.replace(at, line.size(), by);
  return label;
}

TEST(JobLabel, SampleJobGivesTheTestLabel) {
  EXPECT_EQ(job_label(SAMPLE_JOB), TEST_LABEL);
  EXPECT_EQ(TEST_LABEL.size(), 1059u);
  EXPECT_EQ(TEST_LABEL.front(), '\x02');
  EXPECT_EQ(SAMPLE_JOB.machine.size(), 11u);
  EXPECT_TRUE(std::all_of(SAMPLE_JOB.machine.begin(), SAMPLE_JOB.machine.end(),
                          [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; }));
  // The sample machine holds only capitals and hyphens, so cleaning leaves it as is and the QR 'M'
  // field equals it.
  EXPECT_EQ(label_clean(SAMPLE_JOB.machine), SAMPLE_JOB.machine);
}

TEST(JobLabel, FixedTextIs796Bytes) {
  // An empty job adds "0" three times (the quantity) and the six letters of the B lines.
  EXPECT_EQ(job_label(Job{}).size(), 796u + 3 + 6);
}

TEST(JobLabel, Has32LinesAndOnlyTheQrLineEndsInTwoCarriageReturns) {
  Job controls = SAMPLE_JOB;
  controls.job = "W\rO\n1";
  controls.user = "\r\n\r\n";
  controls.machine = "M\x1b[2J";
  for (const Job& job : {SAMPLE_JOB, controls, Job{}}) {
    const std::string label = job_label(job);
    EXPECT_EQ(count(label, '\n'), 32u);
    // Every line ends in \r\n except the QR line, which ends in \r\r\n; hence one more \r than \n.
    // Carriage returns, line feeds and escapes inside the values add none.
    EXPECT_EQ(count(label, '\r'), 33u);
    const std::size_t qr_end = label.find("\r\r\n");
    ASSERT_NE(qr_end, std::string::npos);
    EXPECT_EQ(label.substr(qr_end), "\r\r\nE\r\n");
  }
}

TEST(JobLabel, DropsControlCharactersFromValues) {
  Job job = SAMPLE_JOB;
  // U+0085 and U+009F are two UTF-8 bytes each and are dropped whole, leaving 'WO1X' in both the
  // plain and the B line.
  job.job = "W\rO\n1\t\x01\x7f\u0085\u009fX";  // C0, DEL and C1 controls
  job.part = "P\r\n1";
  std::string expected = replaced(std::string(TEST_LABEL), "191100201800075: WO119B0849\r\n",
                                  "191100201800075: WO1X\r\n");
  expected = replaced(expected, "1e0202001600040BWO119B0849\r\n", "1e0202001600040BWO1X\r\n");
  expected = replaced(expected, "191100301400065: A502000699-1\r\n", "191100301400065: P1\r\n");
  expected = replaced(expected, "1e0202001200040BA502000699-1\r\n", "1e0202001200040BP1\r\n");
  expected = replaced(expected, "PA502000699-1;", "PP1;");
  EXPECT_EQ(job_label(job), expected);
}

TEST(JobLabel, EmptyJobLeavesItsLinesBare) {
  Job job = SAMPLE_JOB;
  job.job.clear();
  std::string expected =
      replaced(std::string(TEST_LABEL), "191100201800075: WO119B0849\r\n", "191100201800075: \r\n");
  expected = replaced(expected, "1e0202001600040BWO119B0849\r\n", "1e0202001600040B\r\n");
  EXPECT_EQ(job_label(job), expected);
}

TEST(JobLabel, QuantityTextOnItsThreePlaces) {
  // The quantity is written in plain decimal without separators, from zero up to the largest
  // uint64_t, in the plain line, the B line and the QR 'Q' field.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0"}, {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}};
  for (const auto& [qty, text] : cases) {
    Job job = SAMPLE_JOB;
    job.qty = qty;
    std::string expected = replaced(std::string(TEST_LABEL), "191100201400225: 5990\r\n",
                                    "191100201400225: " + text + "\r\n");
    expected = replaced(expected, "1e0202001200200B5990\r\n", "1e0202001200200B" + text + "\r\n");
    expected = replaced(expected, ";Q5990;", ";Q" + text + ";");
    EXPECT_EQ(job_label(job), expected);
  }
}

TEST(JobLabel, KeepsOtherValuesAsTheirBytes) {
  Job job = SAMPLE_JOB;
  job.vendor = "Gr\u00f6\u00dfe <&> \u682a\u5f0f";
  const std::string label = job_label(job);
  // Plain and B lines keep the value's bytes, '<&>' included with no HTML escaping, while the QR
  // field keeps only its letters.
  EXPECT_NE(label.find("191100200600065: Gr\u00f6\u00dfe <&> \u682a\u5f0f\r\n"), std::string::npos);
  EXPECT_NE(label.find("1e0202000400040BGr\u00f6\u00dfe <&> \u682a\u5f0f\r\n"), std::string::npos);
  EXPECT_NE(label.find(";VGr\u00f6\u00dfe\u682a\u5f0f;"), std::string::npos);
}

TEST(QrPayload, NineCleanedFieldsInOrder) {
  // Nine fields, each behind its letter, in the order part, lot, date, vendor, quantity, stop,
  // user, chip, machine, joined by ';' with none at the end; the quantity is the text argument,
  // not job.qty.
  EXPECT_EQ(qr_payload(SAMPLE_JOB, "5990"),
            "PA502000699-1;L1927693LBCA;D191130;VVORNETA;Q5990;R2019-11-30194816;USZ123456;"
            "CL036A;MMOLD-CELL-A");
  Job job;
  job.part = "p";
  job.lot = "l";
  job.date = "d";
  job.vendor = "v";
  job.stop = "r";
  job.user = "!?.,; _";
  job.chip = "c";
  job.machine = "m";
  // A user made only of punctuation and a space cleans to nothing, leaving a bare 'U'.
  EXPECT_EQ(qr_payload(job, "7"), "Pp;Ll;Dd;Vv;Q7;Rr;U;Cc;Mm");
}

TEST(LabelClean, KeepsLettersDigitsHyphenAndNumbers) {
  // Letters and digits of any script stay, as do number signs such as '²' and '½', and '-'. Any
  // kind of space, punctuation, currency signs, controls and bytes that are not UTF-8 go; in
  // 'x\xff\xc3y' the \xc3 cannot be continued by 'y', so only it drops.
  const std::pair<std::string, std::string> cases[] = {
      {"19/11/30", "191130"},
      {"2019-11-30 19:48:16", "2019-11-30194816"},
      {"A502000699-1", "A502000699-1"},
      {"a_b c.d,e/f:g;h\"i'j+k", "abcdefghijk"},
      {"aBc", "aBc"},
      {"\r\n\t\x01\x7f", ""},
      {"caf\u00e9", "caf\u00e9"},        // accented letter
      {"\u6f22\u5b57", "\u6f22\u5b57"},  // CJK ideographs
      {"\uff12\uff10", "\uff12\uff10"},  // full-width digits
      {"m\u00b2", "m\u00b2"},            // superscript two
      {"\u00bd", "\u00bd"},              // vulgar fraction
      {"a\u3000b", "ab"},                // ideographic space
      {"\u20ac5$", "5"},                 // currency signs
      {"\u00bfq\u00a0\u00b7", "q"},      // punctuation and no-break space
      {"x\xff\xc3y", "xy"},              // bytes that are not UTF-8
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(label_clean(text), clean) << text;
}

}  // namespace
}  // namespace qor::console
