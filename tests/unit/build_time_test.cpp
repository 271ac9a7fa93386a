#include "console/build_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

namespace qor::console {
namespace {

const std::regex RFC3339(R"(20\d\d-(0[1-9]|1[0-2])-[0-3]\d)"
                         R"(T[0-2]\d:[0-5]\d:[0-6]\d\.\d{9}[+-][0-2]\d:[0-5]\d)");

TEST(BuildTime, Rfc3339WithNineFractionDigitsAndTheOffset) {
  const std::string text(BUILD_TIME);
  EXPECT_EQ(text.size(), 35u);
  EXPECT_TRUE(std::regex_match(text, RFC3339)) << text;
}

// Runs the build's generator in the time zone given, with SOURCE_DATE_EPOCH set to `epoch` or
// unset when it is empty, and gives the text it records (or what went wrong).
std::string generated_build_time(const std::string& zone, const std::string& epoch) {
  // One file per run of a test: CTest runs the tests of this program side by side, and other
  // builds' tests may run at the same time.
  const auto out =
      std::filesystem::temp_directory_path() /
      (std::string("qor-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
       std::to_string(std::random_device{}()) + ".cpp");
  std::filesystem::remove(out);
  const std::string command = "env -u SOURCE_DATE_EPOCH TZ='" + zone + "' " +
                              (epoch.empty() ? "" : "SOURCE_DATE_EPOCH=" + epoch + " ") +
                              "'" QOR_PYTHON "' '" + QOR_BUILD_TIME_SCRIPT + "' '" + out.string() +
                              "'";
  if (std::system(command.c_str()) != 0) return "failed: " + command;
  std::ifstream in(out);
  std::stringstream source;
  source << in.rdbuf();
  in.close();
  std::filesystem::remove(out);
  const std::string text = source.str();
  const std::string before = "BUILD_TIME = \"";
  const auto start = text.find(before);
  if (start == std::string::npos) return "no BUILD_TIME in: " + text;
  const auto end = text.find('"', start + before.size());
  return text.substr(start + before.size(), end - start - before.size());
}

// Zones as POSIX rules, so that the build machine needs no zone files.
constexpr const char* CENTRAL_EUROPE = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(BuildTime, ASourceDateIsWrittenInLocalTimeWithTheOffsetInForceThen) {
  struct Case {
    const char* zone;
    const char* epoch;
    const char* text;
  };
  const Case cases[] = {
      {"<+08>-8", "1620955215", "2021-05-14T09:20:15.000000000+08:00"},
      {"<-0330>3:30", "1620955215", "2021-05-13T21:50:15.000000000-03:30"},
      {"UTC0", "1620955215", "2021-05-14T01:20:15.000000000+00:00"},
      // Summer and winter time of one zone: the offset of the instant, not of the build.
      {CENTRAL_EUROPE, "1620955215", "2021-05-14T03:20:15.000000000+02:00"},
      {CENTRAL_EUROPE, "1610000000", "2021-01-07T07:13:20.000000000+01:00"},
      // The hour that the change back to winter time repeats, once in each offset.
      {CENTRAL_EUROPE, "1635640200", "2021-10-31T02:30:00.000000000+02:00"},
      {CENTRAL_EUROPE, "1635643800", "2021-10-31T02:30:00.000000000+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generated_build_time(c.zone, c.epoch), c.text) << c.zone << " at " << c.epoch;
  }
}

TEST(BuildTime, WithoutASourceDateTheBuildTimeIsNowInLocalTime) {
  const std::string text = generated_build_time("<+08>-8", "");
  EXPECT_TRUE(std::regex_match(text, RFC3339)) << text;
  EXPECT_EQ(text.substr(29), "+08:00") << text;
}

}  // namespace
}  // namespace qor::console
