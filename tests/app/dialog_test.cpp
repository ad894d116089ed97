#include "zelvan-doh-main/app/dialog.hpp"

#include <gtest/gtest.h>

#include "tray_support.hpp"

namespace zelvan::app {
namespace {

using Kind = zelvan::testing::RecordingToolkit::Answer::Kind;
using Lines = std::vector<std::string>;
namespace gui = platform::gui;

constexpr const char* refusal =
    "message_box owner=main style=0x40 title=Zelvan DoH加速工具 "
    "text=无效的ID(有非法字符或者长度小于4,或者长度大于12)";

class DialogTest : public zelvan::testing::TrayFixture {
 protected:
  void SetUp() override { ASSERT_EQ(build(), ""); }
  // The "配置..." entry with the given answers; the journal from the entry on.
  void configure(std::vector<zelvan::testing::RecordingToolkit::Answer> answers) {
    for (auto& a : answers) ui_.answer(std::move(a));
    ui_.journal.clear();
    ui_.click("配置...");
    ui_.run(*tray().main_window());
  }
  std::optional<std::string> userid_file() const {
    if (!std::filesystem::exists(settings_.userid)) return std::nullopt;
    return zelvan::testing::read_file(settings_.userid);
  }
};

TEST_F(DialogTest, TheDialog) {
  state_.identity.account_id = "old1";
  configure({{Kind::cancel, ""}});
  EXPECT_EQ(ui_.lines("dialog.set"),
            (Lines{"dialog.set_title Zelvan DoH加速工具 - 配置", "dialog.set_icon Zelvan_DoH.bmp",
                   "dialog.set_min_size 300x100",
                   "dialog.set_layout vbox margins=-1 spacing=-1 alignment=5"}));
  EXPECT_EQ(ui_.lines("group.add"),
            (Lines{"group.add_label 授权ID:", "group.add_line_edit old1",
                   "group.add_label 已订阅公共解析服务专业版的用户，请填写自己的授权ID以获得定制解析；\n"
                   "留空则按zelvan.example的默认方式解析。\n修改完成后需要手动重启生效。",
                   "group.add_push_button OK", "group.add_push_button Cancel"}));
  EXPECT_EQ(ui_.lines("dialog.close"), (Lines{"dialog.close 2"}));
}

TEST_F(DialogTest, ConfigurationProcedure) {
  struct Case {
    const char* what;
    std::vector<zelvan::testing::RecordingToolkit::Answer> answers;
    std::string account_id;               // in memory afterwards
    std::optional<std::string> file;      // "userid_file" afterwards (before: absent)
    int refusals;
    int dialogs;
  };
  const Case cases[] = {
      {"valid id", {{Kind::ok, "abcd1234"}}, "abcd1234", "abcd1234", 0, 1},
      {"CJK id", {{Kind::ok, "中文字符"}}, "中文字符", "中文字符", 0, 1},
      {"empty is accepted", {{Kind::ok, ""}}, "", "", 0, 1},
      {"cancel", {{Kind::cancel, ""}}, "start", std::nullopt, 0, 1},
      {"close box", {{Kind::close_box, ""}}, "start", std::nullopt, 0, 1},
      {"refused, then cancelled", {{Kind::ok, "ab"}, {Kind::cancel, ""}}, "ab", std::nullopt, 1, 2},
      {"refused twice, then accepted",
       {{Kind::ok, "ab-cd"}, {Kind::ok, "abcdefghijklm"}, {Kind::ok, "abcd"}}, "abcd", "abcd", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(settings_.userid);
    state_.identity.account_id = "start";
    const int before = ui_.dialogs_run();
    configure(c.answers);
    EXPECT_EQ(state_.identity.account_id, c.account_id);
    EXPECT_EQ(userid_file(), c.file);
    EXPECT_EQ(ui_.lines("message_box").size(), static_cast<std::size_t>(c.refusals));
    for (const auto& box : ui_.lines("message_box")) EXPECT_EQ(box, refusal);
    EXPECT_EQ(ui_.dialogs_run() - before, c.dialogs);
    EXPECT_FALSE(ui_.main_visible());
  }
}

// Saving a new ID that fails leaves the ID saved before whole, for the next start.
TEST_F(DialogTest, AFailedSaveKeepsTheIdSavedBefore) {
  zelvan::testing::write_file(settings_.userid, "old12345");
  auto tmp = settings_.userid;
  tmp += ".tmp";
  std::filesystem::create_directories(tmp / "in-the-way");
  configure({{Kind::ok, "abcd1234"}});
  EXPECT_EQ(state_.identity.account_id, "abcd1234");
  EXPECT_EQ(userid_file(), "old12345");
  std::filesystem::remove_all(tmp);
}

TEST_F(DialogTest, ARefusedTextComesBackInTheNextDialog) {
  configure({{Kind::ok, "ab"}, {Kind::cancel, ""}});
  EXPECT_EQ(ui_.lines("group.add_line_edit"),
            (Lines{"group.add_line_edit ", "group.add_line_edit ab"}));
  // Refusal: the window is hidden before the box shows.
  const auto box = std::find(ui_.journal.begin(), ui_.journal.end(), refusal);
  ASSERT_NE(box, ui_.journal.end());
  EXPECT_EQ(*(box - 1), "main.set_visible false");
}

TEST_F(DialogTest, ADialogThatCannotBeBuiltIsReportedOnStandardOutput) {
  ui_.fail("new_dialog", Error("no dialogs here"));
  ::testing::internal::CaptureStdout();
  configure({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "no dialogs here\n");
  EXPECT_EQ(ui_.lines("main.set_visible"), Lines{});
  EXPECT_FALSE(userid_file());
}

TEST_F(DialogTest, RunMyDialogResultsAndAcceptClikedKeepsAnyText) {
  struct Case {
    zelvan::testing::RecordingToolkit::Answer answer;
    int result;
    std::string msg;
  };
  const Case cases[] = {
      {{Kind::ok, "a b"}, gui::dialog_ok, "a b"},
      {{Kind::cancel, "ignored"}, gui::dialog_cancel, ""},
      {{Kind::close_box, ""}, gui::dialog_none, ""},
  };
  for (const auto& c : cases) {
    ui_.answer(c.answer);
    MyDialogData data;
    std::string account_id = "prev";
    auto r = RunMyDialog(ui_, tray().main_window(), data, account_id, settings_.dialog);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(data.msg, c.msg);
    EXPECT_EQ(account_id, c.result == gui::dialog_ok ? c.msg : "prev");
  }
}

}  // namespace
}  // namespace zelvan::app
