#pragma once
// The tray program's user interface: a hidden main window that owns the notification icon,
// whose context menu offers "退出..." (restore and end), "配置..." (restore, then the
// account-ID dialog) and "关于..." (restore, then the information box); a left click shows the
// DoH URL in a balloon.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/log.hpp"
#include "platform/gui.hpp"
#include "zelvan-doh-main/app/dialog.hpp"
#include "zelvan-doh-main/app/identity.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"

namespace zelvan::app {

// The process-wide state of the tray program, written on the main thread only.
struct AppState {
  // identity.account_id is the in-memory account ID: read at start, changed by the dialog.
  Identity identity;
  // The copy of the configuration; shares the upstream records with the dispatcher's.
  std::shared_ptr<dispatcher::Config> config;
};

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Where the main window goes, in device-independent units: half the free screen space (in
// pixels) divided by dpi and then multiplied by 96, every division truncating towards zero,
// so both coordinates are multiples of 96. A dpi of 0 counts as 96.
Point window_position(platform::gui::Size screen_pixels, platform::gui::Size window, int dpi);

class Tray {
 public:
  struct Settings {
    std::filesystem::path userid = std::string(userid_file);
    DialogSettings dialog;
  };

  // restore_dns runs the restore script; state must outlive the tray.
  Tray(platform::gui::Toolkit& toolkit, Logger& log, std::function<void()> restore_dns,
       AppState& state, Settings settings);

  // Builds the hidden main window and the notification icon with its menu, makes the icon
  // visible and shows the "connecting" balloon. A failure the steps test ends the process
  // with a fatal record on log, whose fatal hook restores the system DNS first.
  void build(platform::gui::IconPtr icon);

  // The handlers, as the toolkit calls them during the message loop.
  void on_mouse_down(platform::gui::MouseButton button);
  void on_exit();
  void on_configure();
  void on_about();

  platform::gui::MainWindow* main_window() const noexcept { return window_; }
  platform::gui::NotifyIcon* notify_icon() const noexcept { return notify_; }

 private:
  void build_window();
  void build_notify_icon();

  platform::gui::Toolkit& toolkit_;
  Logger& log_;
  std::function<void()> restore_dns_;
  AppState& state_;
  Settings settings_;
  platform::gui::IconPtr icon_;
  platform::gui::MainWindow* window_ = nullptr;
  platform::gui::NotifyIcon* notify_ = nullptr;
};

}  // namespace zelvan::app
