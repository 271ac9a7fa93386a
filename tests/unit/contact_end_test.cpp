/*
 * Checks run_contact_end and resend_last_chip against a fake control software and a fake laser
 * server on loopback. run_contact_end gathers job data from the control software and takes the
 * chip from the barcode in its statistics_project_info answer. It stores the chip in LAST_CHIP and
 * sends it as /yo?name=<chip> to the laser server named in the stored settings; resend_last_chip
 * sends the stored chip again. LAST_CHIP is process-wide, so the first two tests rely on running
 * before any contact end, and hold() gives a guard under which readers and resends wait. Each
 * run's stdout and stderr are captured, and error boxes are counted by testing::shown_messages.
 */
#include "link/contact_end.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <future>

#include <atomic>
#include <optional>
#include <thread>

#include "link/resend.h"
#include "net/run_time.h"
#include "store/store.h"
#include "support/fake_http.h"
#include "support/laser_settings.h"
#include "support/recording.h"
#include "support/temp_home.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlSoftware;
using testing::FakeLaserServer;
using testing::FakeReply;

// First in the file, before any contact end of this process has stored a chip.
TEST(LastChip, IsNotApplicableBeforeTheFirstJob) {
  EXPECT_EQ(LAST_CHIP.read(), "N/A");
}

// What one run gave back, with everything it wrote to stdout and stderr.
struct Outcome {
  Status status;
  std::string out;
  std::string err;
};

// Runs the work on a fresh run time, as the triggers do, with its console output.
template <class Work>
Outcome captured(Work work) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status status = work();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(status), std::move(out), std::move(err)};
}

Outcome test_mark() {
  // Runs resend_last_chip to completion on a fresh run time and returns its Status.
  return captured([] { return net::run_to_completion([] { return resend_last_chip(); }); });
}

using ResendTest = testing::LaserSettingsTest;

// Second in the file: no contact end of this process has stored a chip yet.
TEST_F(ResendTest, SendsNotApplicableBeforeTheFirstContactEnd) {
  FakeLaserServer laser(FakeReply{200, "marked"});
  use_laser(laser.port());
  auto run = test_mark();
  ASSERT_TRUE(run.status.ok()) << run.status.message();
  // Before any chip is stored, the placeholder N/A goes out in its place.
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=N/A"});
  EXPECT_EQ(run.out, "marked\n");
}

TEST_F(ResendTest, PrintsWhateverTheLaserServerAnswers) {
  // Any status counts as an answer and its body is printed with a newline; in the last row the
  // body's undecodable bytes come out as U+FFFD.
  struct Case {
    FakeReply reply;
    std::string printed;
  } cases[] = {
      {{500, "no laser attached"}, "no laser attached\n"},
      {{200, ""}, "\n"},
      {{200, "ok \xff\xe2\x82!"}, "ok \uFFFD\uFFFD!\n"},
  };
  LAST_CHIP.hold().replace("CHIP-1");
  for (const auto& c : cases) {
    FakeLaserServer laser(c.reply);
    use_laser(laser.port());
    auto run = test_mark();
    ASSERT_TRUE(run.status.ok()) << c.reply.body << ": " << run.status.message();
    EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=CHIP-1"});
    EXPECT_EQ(run.out, c.printed);
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  EXPECT_TRUE(testing::shown_messages().empty());
  // Resending leaves the stored chip as it was.
  EXPECT_EQ(LAST_CHIP.read(), "CHIP-1");
}

// A failed resend only returns the error: nothing is printed, no box is shown and the stored chip
// is kept.
TEST_F(ResendTest, FailsQuietlyWhenNothingCanBeSent) {
  struct Case {
    const char* what;
    std::string chip;
    bool laser_up;
    FakeReply reply;
    std::string message_part;
    std::size_t sent;
  } cases[] = {
      {"laser down", "CHIP-2", false, {}, "Connection refused", 0},
      {"chip with a blank", "A B", true, {}, "invalid URI", 0},
      {"body broken off", "CHIP-3", true, {200, "par", true}, "broke off", 1},
  };
  for (const auto& c : cases) {
    std::optional<FakeLaserServer> laser;
    if (c.laser_up) laser.emplace(c.reply);
    // With no server up, an unused loopback port makes the connect be refused.
    use_laser(laser ? laser->port() : testing::unused_loopback_port());
    LAST_CHIP.hold().replace(c.chip);
    auto run = test_mark();
    ASSERT_FALSE(run.status.ok()) << c.what;
    EXPECT_NE(run.status.message().find(c.message_part), std::string::npos)
        << c.what << ": " << run.status.message();
    EXPECT_TRUE(run.out.empty()) << c.what << ": " << run.out;
    EXPECT_TRUE(run.err.empty()) << c.what << ": " << run.err;
    // sent counts the requests the server got: a chip with a blank never leaves, while a body that
    // breaks off was asked for once.
    if (laser) {
      EXPECT_EQ(laser->targets().size(), c.sent) << c.what;
    }
    EXPECT_EQ(LAST_CHIP.read(), c.chip) << c.what;
  }
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(ResendTest, WaitsForAContactEndThatHoldsTheChipAndSendsItsChip) {
  FakeLaserServer laser;
  use_laser(laser.port());
  LAST_CHIP.hold().replace("EARLIER");
  Outcome run;
  std::thread mark;
  {
    // The guard is taken before the resend starts, so its read of the chip has to wait until this
    // block ends.
    auto held = LAST_CHIP.hold();
    std::promise<void> started;
    mark = std::thread([&run, &started] {
      started.set_value();
      run.status = net::run_to_completion([] { return resend_last_chip(); });
    });
    started.get_future().wait();
    // Nothing may be sent while the contact end holds the chip, and what it stores meanwhile
    // is what goes out.
    EXPECT_TRUE(laser.targets().empty());
    // A value stored through the guard is the one the waiting resend sends once the guard is
    // dropped.
    held.replace("NEWER");
  }
  mark.join();
  ASSERT_TRUE(run.status.ok()) << run.status.message();
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=NEWER"});
}

// Each test gets a temporary home, a fresh fake control software, the UTC time zone and freshly
// created tables, and names its own laser server through use_laser.
class ContactEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_desktop();
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ASSERT_TRUE(create_tables().ok());
  }

  // The laser server of the current settings; the printer is never asked for.
  void use_laser(std::uint16_t port) {
    // The settings are stored under the name test; only the laser port changes between tests.
    ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 9, "127.0.0.1", port, {}}).ok());
  }

  // Points the run at the fake control software on loopback.
  ContactEndOptions options() const { return {{"127.0.0.1", control.port()}, 10ms}; }

  Outcome contact_end() {
    return captured([this] { return run_contact_end(options()); });
  }

  // The chip goes into the JSON text unescaped, so it must hold no quote or backslash.
  void set_chip(std::string_view chip) {
    control.answer("statistics_project_info",
                   R"({"payload":{"pinfo":{"project_barcode":"P","checksum":"C","barcode":")" +
                       std::string(chip) + R"(","vendor":"V","device":"D"}}})");
  }

  // home is declared first, so it exists before the fake control software and outlives it.
  testing::TempHome home;
  FakeControlSoftware control;
};

// Where each line stands in the output, or npos.
std::size_t line_at(const std::string& out, std::string_view line) {
  // The leading newline lets the first line match too, and a match must span a whole line. For out
  // "a\nd1\n", the search for "\nd1\n" finds it at 2 in lines, which is where d1 starts in out.
  std::string lines = "\n" + out;
  return lines.find("\n" + std::string(line) + "\n");
}

// Without set_chip, the fake control software's answers yield chip CHIP-9, and the run makes four
// control requests.
TEST_F(ContactEndTest, SendsTheChipToTheLaserServerAndRemembersIt) {
  FakeLaserServer laser;
  use_laser(laser.port());
  auto run = contact_end();
  ASSERT_TRUE(run.status.ok()) << run.status.message();
  EXPECT_EQ(laser.targets(), std::vector<std::string>{"/yo?name=CHIP-9"});
  EXPECT_EQ(LAST_CHIP.read(), "CHIP-9");
  EXPECT_EQ(control.targets().size(), 4u);

  std::size_t order[] = {line_at(run.out, "now running on a worker thread"),
                         run.out.find("\nsession_info: {"),
                         line_at(run.out, "d1"),
                         line_at(run.out, "d2"),
                         line_at(run.out, "d3"),
                         line_at(run.out, "d4")};
  // The worker-thread line must open the output, and session_info and d1 to d4 must follow at
  // rising offsets.
  EXPECT_EQ(order[0], 0u) << run.out;
  for (std::size_t i = 1; i < std::size(order); ++i) {
    ASSERT_NE(order[i], std::string::npos) << i << "\n" << run.out;
    EXPECT_LT(order[i - 1], order[i]) << i << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("machine_status: "), std::string::npos);
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(ContactEndTest, AnyStatusOfTheLaserServerCountsAsDelivered) {
  FakeLaserServer laser(FakeReply{404, "no such mark"});
  use_laser(laser.port());
  auto run = contact_end();
  ASSERT_TRUE(run.status.ok()) << run.status.message();
  // A 404 still lets the run print d3 and d4 without showing a box.
  EXPECT_NE(line_at(run.out, "d3"), std::string::npos);
  EXPECT_NE(line_at(run.out, "d4"), std::string::npos);
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(ContactEndTest, AnUnreachableLaserServerIsReportedAndTheChipStaysRemembered) {
  use_laser(testing::unused_loopback_port());
  auto run = contact_end();
  ASSERT_FALSE(run.status.ok());
  EXPECT_NE(run.status.message().find("Connection refused"), std::string::npos)
      << run.status.message();
  EXPECT_EQ(LAST_CHIP.read(), "CHIP-9");
  // An unreachable laser server is reported twice: once on stderr with tag i20, and once as a box
  // that also names the Laser server. d2 is printed but d3 is not.
  EXPECT_EQ(run.err, "error(i20): " + run.status.message() + "\n");
  EXPECT_EQ(testing::shown_messages(),
            std::vector<std::string>{"error(i20, Laser server): " + run.status.message()});
  EXPECT_NE(line_at(run.out, "d2"), std::string::npos);
  EXPECT_EQ(line_at(run.out, "d3"), std::string::npos);
}

TEST_F(ContactEndTest, ABoxThatCannotBeShownChangesNothing) {
  testing::set_message_box_available(false);
  use_laser(testing::unused_loopback_port());
  auto run = contact_end();
  ASSERT_FALSE(run.status.ok());
  // With no box available, stderr still gets the same line.
  EXPECT_EQ(run.err, "error(i20): " + run.status.message() + "\n");
}

TEST_F(ContactEndTest, ChipsGoIntoTheAddressUnchanged) {
  struct Case {
    const char* chip;
    std::vector<std::string> sent;
  } cases[] = {
      {"A&B=C", {"/yo?name=A&B=C"}},
      {"", {"/yo?name="}},
  };
  // & and = are not escaped, and an empty chip leaves name= with nothing after it.
  for (const auto& c : cases) {
    FakeLaserServer laser;
    use_laser(laser.port());
    set_chip(c.chip);
    auto run = contact_end();
    ASSERT_TRUE(run.status.ok()) << c.chip << ": " << run.status.message();
    EXPECT_EQ(laser.targets(), c.sent) << c.chip;
    EXPECT_EQ(LAST_CHIP.read(), c.chip);
  }
}

TEST_F(ContactEndTest, AChipThatMakesTheAddressInvalidSendsNothingAndReportsNothing) {
  FakeLaserServer laser;
  use_laser(laser.port());
  set_chip("A B");
  auto run = contact_end();
  ASSERT_FALSE(run.status.ok());
  // The URI check rejects the blank, so nothing is sent and nothing reported, yet the chip is
  // still stored.
  EXPECT_EQ(run.status.message(), "invalid URI http://127.0.0.1:" + std::to_string(laser.port()) +
                                      "/yo?name=A B: it holds a character that cannot stand there");
  EXPECT_TRUE(laser.targets().empty());
  EXPECT_EQ(LAST_CHIP.read(), "A B");
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(ContactEndTest, AFailedGatheringLeavesTheChipAndSendsNothing) {
  FakeLaserServer laser;
  use_laser(laser.port());
  LAST_CHIP.hold().replace("EARLIER");
  // A job answer without a rowid fails the gathering after d1, so the chip stays EARLIER and no
  // request goes out.
  control.answer("statistics_job_info", R"({"payload":{"name":"WO"}})");
  auto run = contact_end();
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.message(), "no rowid");
  EXPECT_EQ(LAST_CHIP.read(), "EARLIER");
  EXPECT_TRUE(laser.targets().empty());
  EXPECT_NE(line_at(run.out, "d1"), std::string::npos);
  EXPECT_EQ(line_at(run.out, "d2"), std::string::npos);
}

TEST_F(ContactEndTest, AFailedQueryIsReportedWithItsTag) {
  FakeLaserServer laser;
  use_laser(laser.port());
  // No control software listens here, so a query fails and is reported with tag i0, both on stderr
  // and in a box without a peer name.
  ContactEndOptions nobody{{"127.0.0.1", testing::unused_loopback_port()}, 10ms};
  ::testing::internal::CaptureStderr();
  Status status = run_contact_end(nobody);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(err, "error(i0): " + status.message() + "\n");
  EXPECT_EQ(testing::shown_messages(), std::vector<std::string>{"error(i0): " + status.message()});
  EXPECT_TRUE(laser.targets().empty());
}

TEST_F(ContactEndTest, ALaserBodyThatBreaksOffEndsTheRunWithoutAReport) {
  // The third argument makes the fake server break off the body: d3 is printed, d4 is not, and
  // nothing is reported.
  FakeLaserServer laser(FakeReply{200, "par", true});
  use_laser(laser.port());
  auto run = contact_end();
  ASSERT_FALSE(run.status.ok());
  EXPECT_NE(run.status.message().find("broke off"), std::string::npos) << run.status.message();
  EXPECT_NE(line_at(run.out, "d3"), std::string::npos);
  EXPECT_EQ(line_at(run.out, "d4"), std::string::npos);
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(ContactEndTest, AReaderWaitsWhileTheLaserRequestHoldsTheChip) {
  FakeLaserServer laser;
  use_laser(laser.port());
  LAST_CHIP.hold().replace("EARLIER");
  // The fake server keeps requests unanswered until release(), so the run stays inside its laser
  // request.
  laser.hold_answers();
  Status status;
  std::thread run([&] { status = run_contact_end(options()); });
  // If no request arrives, the server is released and the run joined before failing, so no thread
  // outlives the test.
  if (!laser.wait_for_requests(1)) {
    laser.release();
    run.join();
    FAIL() << "the laser server was never asked: " << status.message();
  }

  // The reader notes how many laser answers had gone out when its read came back: none may
  // have, unless it waited for the contact end's request to end.
  std::string seen;
  std::size_t answered_when_read = 0;
  std::promise<void> started;
  std::thread reader([&] {
    started.set_value();
    // This read waits for the run to drop the chip, so it returns only after the held answer went
    // out.
    seen = LAST_CHIP.read();
    answered_when_read = laser.answered();
  });
  started.get_future().wait();
  laser.release();
  run.join();
  reader.join();
  // One answer gone out when the read returned shows that the reader waited, and it then sees the
  // new chip CHIP-9.
  EXPECT_EQ(answered_when_read, 1u);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(seen, "CHIP-9");
}

TEST(LaserUrl, IsBuiltRawAndCheckedAsAUri) {
  // The chip is put in as written, with percent escapes kept. A bad escape such as %zz, or a host
  // with a blank, makes the result a failure.
  auto url = laser_url("127.0.0.1", 4242, "a%20b&c");
  ASSERT_TRUE(url.ok()) << url.message();
  EXPECT_EQ(*url, "http://127.0.0.1:4242/yo?name=a%20b&c");
  EXPECT_FALSE(laser_url("127.0.0.1", 4242, "a%zz").ok());
  EXPECT_FALSE(laser_url("bad host", 4242, "a").ok());
}

}  // namespace
}  // namespace qor
