// The headless toolkit of posix builds: what it prints, how its dialog ends without a
// terminal, the bitmap check, and SIGTERM as the exit entry.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures/fake_tools.hpp"
#include "platform/gui.hpp"

namespace zelvan::platform::gui {
namespace {

using namespace std::chrono_literals;

std::string bitmap(std::uint32_t width, std::uint32_t height) {
  std::string b = "BM";
  b += std::string("\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 16);
  for (std::uint32_t v : {width, height}) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  b += std::string("\x01\0\x18\0", 4);
  b += std::string(24, '\0');
  return b;
}

TEST(HeadlessToolkit, LoadsOnlyBitmaps) {
  zelvan::testing::FakeTools scratch;
  auto tk = new_toolkit();
  const auto dir = scratch.dir();
  zelvan::testing::write_file(dir / "ok.bmp", bitmap(32, 32));
  zelvan::testing::write_file(dir / "empty.bmp", bitmap(0, 32));
  zelvan::testing::write_file(dir / "png.bmp", "\x89PNG\r\n\x1a\n" + std::string(40, '\0'));
  EXPECT_TRUE(tk->icon_from_bitmap_file(dir / "ok.bmp", 96));
  for (const char* bad : {"empty.bmp", "png.bmp", "missing.bmp"}) {
    auto r = tk->icon_from_bitmap_file(dir / bad, 96);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find(bad), std::string_view::npos) << r.error().message();
  }
}

TEST(HeadlessToolkit, LinesOnStandardErrorAndADialogWithoutTerminalIsCancelled) {
  if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
  auto tk = new_toolkit();
  auto* main = *tk->new_main_window();
  auto* icon = *tk->new_notify_icon(*main);
  main->set_visible(false);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tk->message_box(nullptr, "Zelvan DoH加速工具", "进程已启动", mb_icon_error), id_ok);
  (void)icon->set_tooltip("单击右键菜单可选择退出 ...");
  (void)icon->show_balloon(BalloonIcon::info, nullptr, "通知", "Zelvan DoH服务器连接中 ...\n");
  auto dlg = *tk->new_dialog(main);
  (void)dlg->set_title("title");
  auto* cancel = *dlg->add_push_button("Cancel");
  bool cancelled = false;
  cancel->on_clicked([&] {
    cancelled = true;
    dlg->close(dialog_cancel);
  });
  dlg->set_cancel_button(cancel);
  EXPECT_EQ(dlg->run(), dialog_cancel);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "message box: Zelvan DoH加速工具: 进程已启动\n"
            "tooltip: 单击右键菜单可选择退出 ...\n"
            "balloon: 通知: Zelvan DoH服务器连接中 ...\n"
            "dialog: title\n");
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(main->visible());  // brought back when its dialog closed, as on the desktop
}

TEST(HeadlessToolkit, SigtermTriggersTheFirstMenuEntry) {
  auto tk = new_toolkit();
  auto* main = *tk->new_main_window();
  auto* icon = *tk->new_notify_icon(*main);
  std::atomic<int> exits{0};
  for (const char* text : {"退出...", "配置..."}) {
    auto* a = *icon->new_action();
    (void)a->set_text(text);
    a->on_triggered([&, text] {
      if (std::string_view(text) == "退出...") {
        ++exits;
        tk->exit(7);
      }
    });
    (void)icon->append_action(a);
  }
  // Outside the loop the signal must not end the test program: ignore it meanwhile.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &saved);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done) {
      std::this_thread::sleep_for(50ms);
      kill(getpid(), SIGTERM);
    }
  });
  EXPECT_EQ(tk->run(*main), 7);
  done = true;
  sender.join();
  sigaction(SIGTERM, &saved, nullptr);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace zelvan::platform::gui
