/*
 * Tests the console's device routes: their place at the head of the route table, and the test_mark
 * and test_print handlers against a fake laser server and a fake printer on loopback ports. The
 * fixtures store settings that point at each fake's port before a handler runs, and the tests then
 * read what the fake received and what was printed or shown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/device_routes.h"
#include "console/http.h"
#include "console/label.h"
#include "console/web_console.h"
#include "link/contact_end.h"
#include "store/store.h"
#include "support/fake_http.h"
#include "support/fake_printer.h"
#include "support/laser_settings.h"
#include "support/recording.h"
#include "support/temp_home.h"

namespace qor::console {
namespace {

using testing::FakeLaserServer;
using testing::FakeReply;

// The four device routes must open the table in this order, each written as "name method path";
// the size is asserted first so that the slice cannot run past the end.
TEST(DeviceRoutes, StandInTheRouteTableAfterTheScript) {
  std::vector<std::string> lines;
  for (const Route& route : console_routes()) {
    lines.push_back(std::string(route.name) + " " + std::string(route.method) + " " +
                    std::string(route.path));
  }
  // Each entry is written as "name method path" to match the strings built in the loop above.
  const std::vector<std::string> expected = {"home GET /", "home_js GET /home.js",
                                             "test_mark GET /test_mark",
                                             "test_print GET /test_print"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
}

using TestMark = testing::LaserSettingsTest;

// A 404 from the laser server still gives Ok: its body only goes to stdout. The stored chip CHIP-5
// becomes the query /yo?name=CHIP-5.
TEST_F(TestMark, AnswersOkOnceTheLaserServerHasAnswered) {
  FakeLaserServer laser(FakeReply{404, "unknown mark"});
  use_laser(laser.port());
  LAST_CHIP.hold().replace("CHIP-5");
  ::testing::internal::CaptureStdout();
  auto answer = test_mark(Request{});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "Ok");
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=CHIP-5"});
  EXPECT_EQ(out, "unknown mark\n");
}

// A refused connection fails the answer with nothing printed and no message shown.
TEST_F(TestMark, FailsWhenTheLaserServerIsDown) {
  use_laser(testing::unused_loopback_port());
  ::testing::internal::CaptureStdout();
  auto answer = test_mark(Request{});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(answer.ok());
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_TRUE(testing::shown_messages().empty());
}

class TestPrint : public testing::LaserSettingsTest {
 protected:
  void use_printer(std::uint16_t port) {
    // The first address and port are the ones the fake printer is reached through.
    ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", port, "127.0.0.1", 9, {}}).ok());
  }
};

TEST_F(TestPrint, SendsExactlyTheTestLabelOnEachRequest) {
  testing::FakePrinter printer;
  use_printer(printer.port());
  for (int i = 0; i < 2; ++i) {
    auto answer = test_print(Request{});
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "Ok");
  }
  const std::string label(TEST_LABEL);
  // Both printed copies must equal this 1059-byte label.
  EXPECT_EQ(label.size(), 1059u);
  // Each request uses its own connection: two closed connections, each carrying the whole label
  // once, and two accepts.
  EXPECT_EQ(printer.closed_connections(2), (std::vector<std::string>{label, label}));
  EXPECT_EQ(printer.accepted(), 2u);
}

TEST_F(TestPrint, FailsWhenThePrinterIsDown) {
  use_printer(testing::unused_loopback_port());
  auto answer = test_print(Request{});
  ASSERT_FALSE(answer.ok());
  // The connection error reaches the caller in the answer's message.
  EXPECT_NE(answer.message().find("refused"), std::string::npos) << answer.message();
}

}  // namespace
}  // namespace qor::console
