/*
 * Tests the tray program: the embedded icon's bytes against the ICO layout, the Home and Print
 * actions against a recorded desktop of opened URLs and shown messages, and the menu that
 * fill_menu builds. The desktop recording is reset before and after each action test. Print tests
 * also create tables and settings inside a temporary home and talk to a fake control software or
 * to a port where nothing listens.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/fake_http.h"
#include "support/recording.h"
#include "support/temp_home.h"

namespace qor::tray {
namespace {

// Little-endian, the byte order of ICO and BMP headers. The top byte is widened first so that
// shifting it by 24 cannot reach an int's sign bit. For example, bytes 01 02 00 00 read as 513.
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t{bytes[at + 3]} << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
// Big-endian, as PNG stores the width and height in IHDR.
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
}

// An ICO file is a 6-byte header (reserved, type, count), then one 16-byte entry per image, then
// the images. In an entry, width and height are single bytes in which 0 stands for 256.
TEST(IconBytes, SixImagesInTheirOrderAndForms) {
  const auto icon = ICON_BYTES;
  ASSERT_GE(icon.size(), 6u + 6 * 16);
  EXPECT_EQ(u16(icon, 0), 0);  // reserved
  EXPECT_EQ(u16(icon, 2), 1);  // an icon, not a cursor
  ASSERT_EQ(u16(icon, 4), 6);

  const unsigned sizes[] = {16, 256, 48, 32, 128, 64};
  // The first image must start at 6 + 96 = 102, and each later one must start where the previous
  // one ended.
  std::size_t next = 6 + 6 * 16;  // images follow the directory, in its order, without gaps
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::size_t entry = 6 + 16 * i;
    const unsigned side = sizes[i] == 256 ? 0 : sizes[i];
    EXPECT_EQ(icon[entry], side);
    EXPECT_EQ(icon[entry + 1], side);
    EXPECT_EQ(icon[entry + 2], 0);       // no palette
    EXPECT_EQ(u16(icon, entry + 4), 1);  // planes
    EXPECT_EQ(u16(icon, entry + 6), 32);
    const std::uint32_t length = u32(icon, entry + 8);
    const std::uint32_t offset = u32(icon, entry + 12);
    ASSERT_EQ(offset, next);
    ASSERT_LE(std::size_t{offset} + length, icon.size());
    next = offset + length;
    const auto image = icon.subspan(offset, length);

    // The 256 px image is stored as a PNG: an 8-byte signature, a 4-byte chunk length, then "IHDR"
    // at offset 12, with the width at 16 and the height at 20.
    if (sizes[i] == 256) {
      const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
      ASSERT_EQ(std::memcmp(image.data(), signature, 8), 0);
      EXPECT_EQ(std::string(image.begin() + 12, image.begin() + 16), "IHDR");
      EXPECT_EQ(be32(image, 16), 256u);
      EXPECT_EQ(be32(image, 20), 256u);
      EXPECT_EQ(image[24], 8);  // bits per channel
      EXPECT_EQ(image[25], 6);  // RGBA
    } else {
      // Each mask row is one bit per pixel, padded to 4 bytes. At 16 px that is (16+31)/32*4 = 4
      // bytes, so the length is 40 + 1024 + 64 = 1128. At 48 px it is 8 bytes.
      const std::size_t mask_row = (sizes[i] + 31) / 32 * 4;
      EXPECT_EQ(u32(image, 0), 40u);  // BITMAPINFOHEADER
      EXPECT_EQ(u32(image, 4), sizes[i]);
      // The bitmap height is doubled because it covers the colour pixels and the mask stacked
      // together.
      EXPECT_EQ(u32(image, 8), 2 * sizes[i]);  // colour and mask
      EXPECT_EQ(u16(image, 12), 1);
      EXPECT_EQ(u16(image, 14), 32);
      EXPECT_EQ(u32(image, 16), 0u);  // uncompressed
      EXPECT_EQ(length, 40 + sizes[i] * sizes[i] * 4 + mask_row * sizes[i]);
    }
  }
  EXPECT_EQ(next, icon.size());
}

TEST(IconBytes, APictureNotABlank) {
  // The 16 px bitmap holds both the glyph's light pixels and the background's dark ones.
  const auto image = ICON_BYTES.subspan(u32(ICON_BYTES, 6 + 12), u32(ICON_BYTES, 6 + 8));
  int light = 0, dark = 0, clear = 0;
  for (std::size_t p = 40; p < 40 + 16 * 16 * 4; p += 4) {
    if (image[p + 3] == 0)
      ++clear;
    else if (image[p] > 200 && image[p + 1] > 200 && image[p + 2] > 200)
      ++light;
    else if (image[p + 2] < 100)
      ++dark;
  }
  EXPECT_GT(light, 20);
  EXPECT_GT(dark, 40);
  EXPECT_GT(clear, 0);  // the rounded corners
}

// Resetting both before and after keeps one test's opened URLs and messages out of the next test.
class TrayActions : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_desktop(); }
  void TearDown() override { testing::reset_desktop(); }
};

TEST_F(TrayActions, HomeOpensTheConsoleOnLocalhost8000) {
  EXPECT_TRUE(tray_home().ok());
  EXPECT_EQ(testing::opened_urls(), std::vector<std::string>{"http://localhost:8000/"});
  EXPECT_TRUE(testing::shown_messages().empty());
}

TEST_F(TrayActions, HomeReportsABrowserThatCannotOpenAndStillSucceeds) {
  testing::set_open_url_failure("no browser");
  // Even without a message box, the message is still recorded and the action still reports
  // success.
  testing::set_message_box_available(false);
  EXPECT_TRUE(tray_home().ok());
  EXPECT_EQ(testing::shown_messages(), std::vector<std::string>{"error(2): no browser"});
}

class TrayPrint : public TrayActions {
 protected:
  void SetUp() override {
    TrayActions::SetUp();
    ASSERT_TRUE(create_tables().ok());
    ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 9, "127.0.0.1", 9, {}}).ok());
  }

  // Members are constructed before SetUp runs, so the tables and settings go into this temporary
  // home.
  testing::TempHome home;
};

TEST_F(TrayPrint, OpensTheFormOfTheMachinesJob) {
  testing::FakeControlSoftware control;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(tray_print({"127.0.0.1", control.port()}).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Print ...\nnow running on a worker thread\n", 0), 0u) << out;
  ASSERT_EQ(testing::opened_urls().size(), 1u);
  // rfind(prefix, 0) == 0 is a prefix test. The job fields in the URL come from the fake control
  // software's answer.
  EXPECT_EQ(testing::opened_urls()[0].rfind("http://localhost:8000/job?jid=42&job=WO-1001&", 0), 0u)
      << testing::opened_urls()[0];
  EXPECT_TRUE(testing::shown_messages().empty());
}

// A failed query shows twice: with its own tag, then with the tag of "Print".
TEST_F(TrayPrint, ReportsAFailureWithItsTagAndStillSucceeds) {
  ::testing::internal::CaptureStderr();
  // Nothing listens on this port, so the query fails with a refused connection.
  EXPECT_TRUE(tray_print({"127.0.0.1", testing::unused_loopback_port()}).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto boxes = testing::shown_messages();
  ASSERT_EQ(boxes.size(), 2u);
  ASSERT_EQ(boxes[0].rfind("error(i4): ", 0), 0u) << boxes[0];
  // 11 is the length of "error(i4): ", so why is the bare cause.
  const std::string why = boxes[0].substr(11);
  EXPECT_NE(why.find("Connection refused"), std::string::npos) << why;
  EXPECT_EQ(boxes[1], "error(3): " + why);
  // stderr receives the same two messages, in the same order as the boxes.
  EXPECT_EQ(err, "error(i4): " + why + "\nerror(3): " + why + "\n");
  EXPECT_TRUE(testing::opened_urls().empty());
}

TEST_F(TrayPrint, ReportsABrowserThatCannotOpen) {
  testing::FakeControlSoftware control;
  testing::set_open_url_failure("no program for http:// addresses");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(tray_print({"127.0.0.1", control.port()}).ok());
  // stdout is captured only to keep the test output quiet, and is thrown away.
  static_cast<void>(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(testing::shown_messages(),
            std::vector<std::string>{"error(3): no program for http:// addresses"});
}

// A tray that records what the menu is made of.
class MenuTray final : public platform::Tray {
 public:
  Status set_icon(const std::filesystem::path&) override { return {}; }
  Status add_item(std::string_view label, Action action) override {
    labels.emplace_back(label);
    actions.push_back(std::move(action));
    return {};
  }
  // An empty Action keeps actions aligned with labels, so actions[3] is Quit.
  Status add_separator() override {
    labels.emplace_back("-");
    actions.emplace_back();
    return {};
  }
  Status run_loop() override { return {}; }
  // quit() counts each call and always reports failure.
  Status quit() override {
    ++quits;
    return fail("quitting twice");
  }
  std::vector<std::string> labels;
  std::vector<Action> actions;
  int quits = 0;
};

// fill_menu must build the items in exactly this order.
TEST(TrayMenu, HomePrintSeparatorQuit) {
  MenuTray tray;
  ASSERT_TRUE(fill_menu(tray).ok());
  EXPECT_EQ(tray.labels, (std::vector<std::string>{"Home", "Print", "-", "Quit"}));
  // "Quit" asks the tray to quit and reports success, whatever the tray answers.
  EXPECT_TRUE(tray.actions[3]().ok());
  EXPECT_EQ(tray.quits, 1);
}

}  // namespace
}  // namespace qor::tray
