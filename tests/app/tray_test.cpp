#include "zelvan-doh-main/app/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tray_support.hpp"
#include "zelvan-doh-main/app/builtin_config.hpp"
#include "zelvan-doh-main/app/info_text.hpp"

namespace zelvan::app {
namespace {

using zelvan::testing::Exited;
using Lines = std::vector<std::string>;
namespace gui = platform::gui;

TEST(WindowPosition, HalfTheFreeSpaceInWholeInches) {
  struct Case {
    gui::Size screen, window;
    int dpi;
    Point at;
  };
  const Case cases[] = {
      {{1920, 1080}, {136, 39}, 96, {864, 480}},   // (892 / 96) * 96, (520 / 96) * 96
      {{1920, 1080}, {136, 39}, 144, {576, 288}},  // 892 / 144 = 6, 520 / 144 = 3
      {{3840, 2160}, {0, 0}, 192, {960, 480}},
      {{1920, 1080}, {136, 39}, 0, {864, 480}},    // unreadable dpi counts as 96
      {{100, 100}, {400, 100}, 96, {-96, 0}},      // -150 / 96 truncates towards zero
      {{1000, 1000}, {10, 10}, 1000, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_position(c.screen, c.window, c.dpi), c.at)
        << c.screen.width << "x" << c.screen.height << " dpi " << c.dpi;
  }
}

TEST(InfoText, BoxAndWindowForms) {
  const std::string box = info_box_text();
  EXPECT_NE(box.find("\n\n程序启动后，当前电脑的DNS请求将改为HTTPS加密方式，并获得更快的访问速度。"
                     "如果想恢复为默认的DNS解析方式，在任务栏右下角选择退出即可。\n\n"),
            std::string::npos);
  EXPECT_NE(box.find("\n\n\n        "), std::string::npos);  // two empty lines, indented closing
  const std::string window = info_window_text();
  const auto body = window.substr(0, window.find("\n\n\n"));
  EXPECT_EQ(body.find("\n\n"), std::string::npos);  // no empty lines between paragraphs
  EXPECT_EQ(break_lines("一二三四五六七", 3), "一二三\n四五六\n七");
  EXPECT_EQ(break_lines("ab\ncdef", 3), "ab\ncde\nf");
}

class TrayTest : public zelvan::testing::TrayFixture {};

TEST_F(TrayTest, BuildsTheHiddenWindowAndTheIcon) {
  ASSERT_EQ(build(), "");
  // The calls that make up the building, in order (widget details left out).
  Lines calls;
  for (const auto& l : ui_.journal) {
    if (!l.starts_with("image.") && !l.starts_with("link_label.") && !l.starts_with("new_font")) {
      calls.push_back(l);
    }
  }
  EXPECT_EQ(calls, (Lines{
                       "new_main_window",
                       "main.set_title Zelvan DoH加速工具",
                       "main.set_layout hbox margins=9 spacing=6 alignment=0",
                       "main.set_size 0x0",
                       "main.set_x 864",
                       "main.set_y 480",
                       "main.set_style 0x0",  // WS_DISABLED was not set: nothing stays
                       "main.set_icon Zelvan_DoH.bmp",
                       "main.add_image_view",
                       "main.add_link_label",
                       "main.set_visible false",
                       "new_notify_icon",
                       "notify.set_icon Zelvan_DoH.bmp",
                       "notify.set_tooltip 单击右键菜单可选择退出 ...",
                       "notify.new_action",
                       "action.set_text 退出...",
                       "notify.append_action 退出...",
                       "notify.new_action",
                       "action.set_text 配置...",
                       "notify.append_action 配置...",
                       "notify.new_action",
                       "action.set_text 关于...",
                       "notify.append_action 关于...",
                       "notify.set_visible true",
                       "notify.balloon info none title=通知 text=Zelvan DoH服务器连接中 ...\n",
                   }));
  EXPECT_EQ(ui_.lines("image."), (Lines{"image.set_margin 25", "image.set_alignment 1",
                                        "image.set_size 50x50", "image.set_image Zelvan_DoH.bmp"}));
  EXPECT_EQ(ui_.lines("new_font"), (Lines{"new_font 微软雅黑 10 regular"}));
  EXPECT_EQ(ui_.lines("link_label."),
            (Lines{"link_label.set_font", "link_label.set_text " + info_window_text()}));
  EXPECT_FALSE(ui_.main_visible());
  EXPECT_EQ(ui_.menu(), (Lines{"退出...", "配置...", "关于..."}));
  EXPECT_TRUE(records().empty());
}

TEST_F(TrayTest, StylePositionAndDpiComeFromTheToolkit) {
  ui_.window_dpi = 144;
  ASSERT_EQ(build(), "");
  EXPECT_EQ(ui_.lines("main.set_x"), (Lines{"main.set_x 576"}));
  EXPECT_EQ(ui_.lines("main.set_y"), (Lines{"main.set_y 288"}));
}

TEST(TrayBuildFailures, TestedStepsRestoreThenEndWithAFatalRecord) {
  struct Case {
    const char* failing;  // journal prefix of the failing call
    const char* record;   // "" when the failure is ignored
  };
  const Case cases[] = {
      {"new_main_window", "failed to new main windows: injected failure"},
      {"new_notify_icon", "create the notify icon failed: injected failure"},
      {"notify.set_icon", "failed to set the icon:injected failure"},
      {"notify.set_tooltip", "set tool tips failed: injected failure"},
      {"action.set_text 退出...", "put an exit action into the context menu failed: injected failure"},
      {"notify.append_action 退出...", "exit failed: injected failure"},
      {"action.set_text 配置...", "put a config action into the context menu failed: injected failure"},
      {"notify.append_action 关于...", "about failed: injected failure"},
      {"notify.set_visible", "set the icon visible failed: injected failure"},
      {"notify.balloon", "show zelvan info failed: injected failure"},
      // The hidden window's dressing may fail: start-up goes on.
      {"main.set_title", ""},
      {"main.set_style", ""},
      {"main.add_image_view", ""},
      {"image.set_image", ""},
      {"new_font", ""},
      {"main.add_link_label", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    struct Run : zelvan::testing::TrayFixture {
      void TestBody() override {}
    } run;
    run.ui_.fail(c.failing);
    const std::string fatal = run.build();
    if (*c.record == '\0') {
      EXPECT_EQ(fatal, "");
      EXPECT_EQ(run.ui_.lines("notify.balloon").size(), 1u);
      continue;
    }
    EXPECT_EQ(fatal, std::string("level=fatal msg=\"") + c.record + "\"");
    // The restore ran once, right before the record, and nothing was built after the failure.
    EXPECT_EQ(run.ui_.lines("restore"), (Lines{"restore before fatal"}));
    EXPECT_EQ(run.ui_.journal.back(), "restore before fatal");
  }
}

TEST_F(TrayTest, MouseButtons) {
  state_.config = std::make_shared<dispatcher::Config>();
  state_.config->Upstream["local"] = std::make_shared<dispatcher::BasicServerConfig>();
  state_.config->Upstream["local"]->DoH.URL = "https://doh-abcd-win.zelvan.example/dns-query";
  ASSERT_EQ(build(), "");
  ui_.journal.clear();
  ui_.mouse_down(gui::MouseButton::right);
  ui_.mouse_down(gui::MouseButton::left);
  EXPECT_EQ(ui_.run(*tray().main_window()), 0);
  EXPECT_EQ(records(), (Lines{R"x(level=info msg="MouseButton : 2, (LeftButton is 1)")x",
                              R"x(level=info msg="MouseButton : 1, (LeftButton is 1)")x"}));
  EXPECT_EQ(ui_.lines("notify.balloon"),
            (Lines{"notify.balloon custom Zelvan_DoH.bmp title=Zelvan DoH 客户端已连接 "
                   "text=https://doh-abcd-win.zelvan.example/dns-query\n\n\n"}));

  // A balloon that cannot be shown on a click ends the program.
  ui_.fail("notify.balloon");
  ui_.mouse_down(gui::MouseButton::left);
  EXPECT_THROW(ui_.run(*tray().main_window()), Exited);
  EXPECT_EQ(last_record(), R"(level=fatal msg="show tips failed when mousedown: injected failure")");
  EXPECT_EQ(ui_.journal.back(), "restore before fatal");
}

TEST_F(TrayTest, MenuEntriesRestoreFirst) {
  ASSERT_EQ(build(), "");
  ui_.journal.clear();
  ui_.click("关于...");
  ui_.answer({.kind = zelvan::testing::RecordingToolkit::Answer::Kind::cancel});
  ui_.click("配置...");
  ui_.click("退出...");
  ui_.click("关于...");  // never reached: the loop has ended
  EXPECT_EQ(ui_.run(*tray().main_window()), 0);
  ASSERT_GE(ui_.journal.size(), 8u);
  EXPECT_EQ(Lines(ui_.journal.begin(), ui_.journal.begin() + 8),
            (Lines{
                             "run",
                             "user.click 关于...",
                             "restore",
                             "message_box owner=main style=0x40 title=Zelvan DoH加速工具 text=" +
                                 info_box_text(),
                             "user.click 配置...",
                             "restore",
                             "icon_from_bitmap_file Zelvan_DoH.bmp 96",
                             "new_dialog",
                         }));
  const auto exit_at = std::find(ui_.journal.begin(), ui_.journal.end(), "user.click 退出...");
  ASSERT_NE(exit_at, ui_.journal.end());
  EXPECT_EQ(Lines(exit_at, ui_.journal.end()),
            (Lines{"user.click 退出...", "restore", "exit 0", "run ended 0"}));
  EXPECT_FALSE(ui_.main_visible());  // hidden again after the dialog
}

}  // namespace
}  // namespace zelvan::app
