#pragma once
// The Win32 toolkit's notification icon: Shell_NotifyIconW on behalf of the main window, with a
// popup menu of actions and balloons.

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <vector>

#include "platform/windows/gui_internal.hpp"

namespace zelvan::platform::gui::win32 {

class Win32Action;

class Win32NotifyIcon final : public NotifyIcon {
 public:
  // Adds the icon to the notification area, hidden until set_visible(true).
  static Result<std::unique_ptr<Win32NotifyIcon>> create(HWND owner, UINT id);
  ~Win32NotifyIcon() override;
  Win32NotifyIcon(const Win32NotifyIcon&) = delete;
  Win32NotifyIcon& operator=(const Win32NotifyIcon&) = delete;

  Error set_icon(IconPtr icon) override;
  Error set_tooltip(std::string_view text) override;
  Error set_visible(bool visible) override;
  void on_mouse_down(std::function<void(MouseButton)> handler) override { mouse_down_ = std::move(handler); }
  Result<Action*> new_action() override;
  Error append_action(Action* action) override;
  Error show_balloon(BalloonIcon kind, IconPtr icon, std::string_view title, std::string_view text) override;
  Error dispose() override;

  UINT id() const { return id_; }
  // The tray callback's mouse message (WM_LBUTTONDOWN, ...).
  void on_callback(UINT mouse_message);
  // After Explorer restarted: the icon is added again as it was.
  void re_add();
  // Runs the handler of the menu's first entry; false when the menu is empty.
  bool trigger_first_entry();
  HMENU menu() const { return menu_; }

 private:
  Win32NotifyIcon(HWND owner, UINT id, HMENU menu);
  NOTIFYICONDATAW base() const;
  Error modify(NOTIFYICONDATAW& data);
  void show_menu();
  // Runs the handler of the action with this menu command ID; false when there is none.
  bool trigger(UINT command);

  HWND owner_;
  UINT id_;
  HMENU menu_;
  IconPtr icon_;
  std::wstring tooltip_;
  bool visible_ = false;
  bool added_ = false;
  std::function<void(MouseButton)> mouse_down_;
  std::vector<std::unique_ptr<Win32Action>> actions_;
};

}  // namespace zelvan::platform::gui::win32
