#pragma once
// A tray built on the recording toolkit, its application log in memory at every level, the
// restore runs and fatal records noted in the toolkit's journal; a fatal record throws Exited
// instead of ending the test program.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "fixtures/fake_tools.hpp"
#include "recording_gui_support.hpp"
#include "zelvan-doh-main/app/tray.hpp"

namespace zelvan::testing {

struct Exited {
  int code;
};

class TrayFixture : public ::testing::Test {
 public:
  TrayFixture() {
    log_.set_fatal_hook([this] { ui_.journal.push_back("restore before fatal"); });
    log_.set_exit([](int code) { throw Exited{code}; });
    settings_.userid = scratch_.dir() / "userid_file";
    settings_.dialog.icon = "Zelvan_DoH.bmp";
    settings_.dialog.doh_domain = "zelvan.example";
    icon_ = *ui_.icon_from_bitmap_file("Zelvan_DoH.bmp", 96);
    ui_.journal.clear();
  }

  app::Tray& tray() {
    if (!tray_) {
      tray_ = std::make_unique<app::Tray>(ui_, log_, [this] { ui_.journal.push_back("restore"); },
                                          state_, settings_);
    }
    return *tray_;
  }

  // Builds the tray; the fatal record's text when the building ended the process.
  std::string build() {
    try {
      tray().build(icon_);
    } catch (const Exited& e) {
      EXPECT_EQ(e.code, 1);
      return last_record();
    }
    return {};
  }

  // The records without their time: "level=... msg=...".
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (auto& line : sink_->lines()) out.push_back(line.substr(line.find("level=")));
    return out;
  }
  std::string last_record() const {
    auto r = records();
    return r.empty() ? std::string() : r.back();
  }

  FakeTools scratch_;
  RecordingToolkit ui_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{sink_, LogLevel::debug};
  app::AppState state_;
  app::Tray::Settings settings_;
  gui::IconPtr icon_;
  std::unique_ptr<app::Tray> tray_;
};

}  // namespace zelvan::testing
