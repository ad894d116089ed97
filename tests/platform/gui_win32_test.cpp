// The Win32 GUI toolkit: box layout arithmetic, window DPI, the main window's size and style,
// icons from bitmap files, the modal dialog's ways out, message boxes and the tray callback.
// Windows need a display: under Wine an X server (Xvfb in CI).

#include "platform/gui.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/gui_internal.hpp"

namespace zelvan::platform::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win32::Rect;

TEST(BoxLayout, PreferredSizeAndPlaces) {
  const std::vector<Size> items{{50, 50}, {100, 20}};
  struct Case {
    const char* what;
    BoxLayout layout;
    Size area;
    Size preferred;
    std::vector<Rect> places;
  };
  using D = BoxLayout::Direction;
  const Case cases[] = {
      {"horizontal, margins 9, spacing 6, from the top left",
       {.direction = D::horizontal, .margins = 9, .spacing = 6},
       {300, 100},
       {9 + 50 + 6 + 100 + 9, 9 + 50 + 9},
       {{9, 9, 50, 50}, {65, 9, 100, 20}}},
      {"vertical with the default margins and spacing",
       {.direction = D::vertical},
       {200, 200},
       {9 + 100 + 9, 9 + 50 + 6 + 20 + 9},
       {{9, 9, 50, 50}, {9, 65, 100, 20}}},
      {"vertical, centred both ways",
       {.direction = D::vertical, .margins = 0, .spacing = 0, .alignment = Alignment::center_center},
       {200, 100},
       {100, 70},
       {{75, 15, 50, 50}, {50, 65, 100, 20}}},
      {"an area smaller than the wish: items keep their size from the start",
       {.direction = D::horizontal, .margins = 0, .spacing = 0, .alignment = Alignment::center_center},
       {10, 10},
       {150, 50},
       {{0, 0, 50, 50}, {50, 0, 100, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(win32::layout_preferred_size(c.layout, items), c.preferred);
    EXPECT_EQ(win32::layout_items(c.layout, c.area, items), c.places);
  }
  EXPECT_EQ(win32::layout_preferred_size({.margins = 9}, {}), (Size{18, 18}));
}

bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

class Toolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no X display for Wine's windows (scripts/test runs Xvfb)";
    toolkit_ = new_toolkit();
  }

  // Runs action on another thread once a top-level window with this title exists.
  std::thread when_window(const std::wstring& title, std::function<void(HWND)> action) {
    return std::thread([title, action = std::move(action)] {
      for (int i = 0; i < 500; ++i) {
        if (HWND hwnd = FindWindowW(nullptr, title.c_str()); hwnd != nullptr && IsWindowVisible(hwnd)) {
          action(hwnd);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  std::unique_ptr<gui::Toolkit> toolkit_;
};

TEST_F(Toolkit, WindowDpiFromTheSystemOrTheDeviceContext) {
  auto window = toolkit_->new_main_window();
  ASSERT_TRUE(window);
  HWND hwnd = FindWindowW(win32::main_window_class, nullptr);
  ASSERT_NE(hwnd, nullptr);
  HDC dc = GetDC(hwnd);
  const int context_dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(hwnd, dc);
  EXPECT_EQ(win32::window_dpi(hwnd, nullptr), context_dpi);
  EXPECT_EQ(win32::window_dpi(hwnd, [](HWND) -> UINT { return 144; }), 144);
  EXPECT_GT((*window)->dpi(), 0);
}

TEST_F(Toolkit, MainWindowSizePositionAndStyle) {
  auto made = toolkit_->new_main_window();
  ASSERT_TRUE(made);
  MainWindow& w = **made;
  ASSERT_FALSE(w.set_title("标题 title"));
  HWND hwnd = FindWindowW(nullptr, L"标题 title");
  ASSERT_NE(hwnd, nullptr);

  ASSERT_FALSE(w.set_size({320, 200}));
  const int d = w.dpi();
  EXPECT_EQ(w.size(), (Size{320, 200}));
  ASSERT_FALSE(w.set_x(96));
  ASSERT_FALSE(w.set_y(192));
  RECT r{};
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.left, MulDiv(96, d, 96));
  EXPECT_EQ(r.top, MulDiv(192, d, 96));

  // The tray program keeps only WS_DISABLED of an enabled window: no caption, no frame, no bits
  // but WS_CLIPSIBLINGS, which the system keeps on every top-level window.
  EXPECT_NE(w.style() & WS_CAPTION, 0u);
  ASSERT_FALSE(w.set_style(w.style() & ws_disabled));
  EXPECT_EQ(w.style() & ~WS_CLIPSIBLINGS, 0u);
  ASSERT_FALSE(w.set_style(ws_disabled));
  EXPECT_EQ(static_cast<std::uint32_t>(GetWindowLongPtrW(hwnd, GWL_STYLE)) & ~WS_CLIPSIBLINGS, ws_disabled);
  EXPECT_FALSE(IsWindowEnabled(hwnd));
  w.set_visible(false);
  EXPECT_FALSE(w.visible());
}

void write_bitmap(const fs::path& path, int width, int height) {
  const int stride = (width * 3 + 3) & ~3;
  const int image = stride * height;
  std::string b(54 + image, '\0');
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<std::uint32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  b[26] = 1;
  b[28] = 24;
  put32(34, static_cast<std::uint32_t>(image));
  for (int i = 54; i < static_cast<int>(b.size()); i += 3) b[i] = '\x7f';
  std::ofstream(path, std::ios::binary) << b;
}

TEST_F(Toolkit, IconFromBitmapFile) {
  const fs::path dir = fs::temp_directory_path() / ("zelvan-icons-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  write_bitmap(dir / "ok.bmp", 32, 32);
  std::ofstream(dir / "png.bmp", std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(60, '\0');

  auto icon = toolkit_->icon_from_bitmap_file(dir / "ok.bmp", 96);
  ASSERT_TRUE(icon) << icon.error().message();
  auto* win = dynamic_cast<const win32::Win32Icon*>(icon->get());
  ASSERT_NE(win, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(win->large(), &info));
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 32);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);

  for (const char* bad : {"png.bmp", "missing.bmp"}) {
    SCOPED_TRACE(bad);
    auto r = toolkit_->icon_from_bitmap_file(dir / bad, 96);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("LoadImage"), std::string::npos) << r.error().message();
  }
  fs::remove_all(dir);
}

// The account-ID dialog's shape: a line edit, OK as default and Cancel as cancel button.
struct TestDialog {
  std::unique_ptr<Dialog> dialog;
  LineEdit* edit = nullptr;
};

TestDialog make_dialog(gui::Toolkit& toolkit, Window* owner, const char* title) {
  TestDialog d;
  auto dialog = toolkit.new_dialog(owner);
  EXPECT_TRUE(dialog);
  d.dialog = std::move(*dialog);
  Dialog* dlg = d.dialog.get();
  (void)dlg->set_title(title);
  (void)dlg->set_min_size({300, 100});
  (void)dlg->set_layout({.direction = BoxLayout::Direction::vertical, .alignment = Alignment::center_center});
  auto row = dlg->add_group({.direction = BoxLayout::Direction::horizontal});
  (void)(*row)->add_label("授权ID:");
  d.edit = *(*row)->add_line_edit("abcd");
  auto buttons = dlg->add_group({.direction = BoxLayout::Direction::horizontal});
  PushButton* ok = *(*buttons)->add_push_button("OK");
  PushButton* cancel = *(*buttons)->add_push_button("Cancel");
  ok->on_clicked([dlg] { dlg->close(dialog_ok); });
  cancel->on_clicked([dlg] { dlg->close(dialog_cancel); });
  dlg->set_default_button(ok);
  dlg->set_cancel_button(cancel);
  return d;
}

TEST_F(Toolkit, DialogWaysOut) {
  auto owner = toolkit_->new_main_window();
  ASSERT_TRUE(owner);
  (*owner)->set_visible(false);
  struct Case {
    const char* how;
    UINT msg;
    WPARAM wp;
    int result;
  };
  const Case cases[] = {
      {"Enter presses OK", WM_COMMAND, IDOK, dialog_ok},
      {"Escape presses Cancel", WM_COMMAND, IDCANCEL, dialog_cancel},
      {"the close box", WM_CLOSE, 0, dialog_none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TestDialog d = make_dialog(*toolkit_, *owner, "dialog under test");
    std::string seen;
    auto poke = when_window(L"dialog under test", [&](HWND hwnd) {
      // The layout gave the edit field a place inside the dialog.
      HWND edit = FindWindowExW(FindWindowExW(hwnd, nullptr, win32::group_class, nullptr), nullptr, L"EDIT", nullptr);
      RECT r{};
      if (edit != nullptr && GetWindowRect(edit, &r) && r.right > r.left) seen = "placed";
      PostMessageW(hwnd, c.msg, c.wp, 0);
    });
    EXPECT_EQ(d.dialog->run(), c.result);
    poke.join();
    EXPECT_EQ(seen, "placed");
    EXPECT_EQ(d.edit->text(), "abcd");
    // As on the desktop: the owner comes back when its dialog closes.
    EXPECT_TRUE((*owner)->visible());
    (*owner)->set_visible(false);
  }
}

TEST_F(Toolkit, MessageBoxGivesTheButtonPressed) {
  auto poke = when_window(L"box under test", [](HWND hwnd) { PostMessageW(hwnd, WM_COMMAND, IDOK, 0); });
  EXPECT_EQ(toolkit_->message_box(nullptr, "box under test", "text", mb_icon_information), id_ok);
  poke.join();
}

TEST_F(Toolkit, NotifyIconMouseEventsAndMenu) {
  auto window = toolkit_->new_main_window();
  ASSERT_TRUE(window);
  auto icon = toolkit_->new_notify_icon(**window);
  ASSERT_TRUE(icon) << icon.error().message();
  NotifyIcon& n = **icon;
  const fs::path bmp = fs::temp_directory_path() / "zelvan-notify.bmp";
  write_bitmap(bmp, 32, 32);
  auto image = toolkit_->icon_from_bitmap_file(bmp, 96);
  ASSERT_TRUE(image);
  EXPECT_FALSE(n.set_icon(*image));
  EXPECT_FALSE(n.set_tooltip("单击右键菜单可选择退出 ..."));
  EXPECT_FALSE(n.set_visible(true));
  EXPECT_FALSE(n.show_balloon(BalloonIcon::info, nullptr, "通知", "text\n"));
  EXPECT_FALSE(n.show_balloon(BalloonIcon::custom, *image, "title", "custom icon"));

  std::vector<int> buttons;
  n.on_mouse_down([&](MouseButton b) { buttons.push_back(static_cast<int>(b)); });
  auto action = n.new_action();
  ASSERT_TRUE(action);
  EXPECT_FALSE((*action)->set_text("退出..."));
  ASSERT_FALSE(n.append_action(*action));
  EXPECT_TRUE(n.append_action(*action)) << "an action joins the menu once";

  HWND hwnd = FindWindowW(win32::main_window_class, nullptr);
  ASSERT_NE(hwnd, nullptr);
  SendMessageW(hwnd, win32::wm_notify_icon, 1, WM_LBUTTONDOWN);
  SendMessageW(hwnd, win32::wm_notify_icon, 1, WM_RBUTTONDOWN);
  SendMessageW(hwnd, win32::wm_notify_icon, 2, WM_LBUTTONDOWN);  // another icon's
  EXPECT_EQ(buttons, (std::vector<int>{1, 2}));
  // While a modal dialog or message box disables the window, the icon's events are dropped.
  EnableWindow(hwnd, FALSE);
  SendMessageW(hwnd, win32::wm_notify_icon, 1, WM_LBUTTONDOWN);
  EnableWindow(hwnd, TRUE);
  EXPECT_EQ(buttons.size(), 2u);
  EXPECT_FALSE(n.dispose());
  fs::remove(bmp);
}

// Closed from outside, or at the end of the session, the program leaves as its exit entry (the
// menu's first) does; a session that goes on leaves it running.
TEST_F(Toolkit, CloseAndEndOfSessionTakeTheExitEntry) {
  auto window = toolkit_->new_main_window();
  ASSERT_TRUE(window);
  auto icon = toolkit_->new_notify_icon(**window);
  ASSERT_TRUE(icon) << icon.error().message();
  int exits = 0;
  int others = 0;
  auto exit_entry = (*icon)->new_action();
  auto other_entry = (*icon)->new_action();
  ASSERT_TRUE(exit_entry && other_entry);
  (*exit_entry)->on_triggered([&] { ++exits; });
  (*other_entry)->on_triggered([&] { ++others; });
  ASSERT_FALSE((*icon)->append_action(*exit_entry));
  ASSERT_FALSE((*icon)->append_action(*other_entry));

  HWND hwnd = FindWindowW(win32::main_window_class, nullptr);
  ASSERT_NE(hwnd, nullptr);
  struct Case {
    const char* what;
    UINT msg;
    WPARAM wp;
    int exits;
  };
  for (const auto& c : {Case{"close", WM_CLOSE, 0, 1}, Case{"session goes on", WM_ENDSESSION, FALSE, 1},
                        Case{"session ends", WM_ENDSESSION, TRUE, 2}}) {
    SendMessageW(hwnd, c.msg, c.wp, 0);
    EXPECT_EQ(exits, c.exits) << c.what;
  }
  EXPECT_EQ(others, 0);
  EXPECT_FALSE((*icon)->dispose());
}

}  // namespace
}  // namespace zelvan::platform::gui
