// A fixture whose current settings name a laser server on loopback; the printer is never asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "store/store.h"
#include "support/recording.h"
#include "support/temp_home.h"

namespace qor::testing {

class LaserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_desktop();
    ASSERT_TRUE(create_tables().ok());
  }

  void use_laser(std::uint16_t port) {
    ASSERT_TRUE(insert_settings("test", Settings{"127.0.0.1", 9, "127.0.0.1", port, {}}).ok());
  }

  TempHome home;
};

}  // namespace qor::testing
