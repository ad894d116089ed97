#include "platform/windows/gui_notify_icon.hpp"

#include <algorithm>
#include <cwchar>

#include "platform/windows/text.hpp"

namespace zelvan::platform::gui::win32 {

using platform::win32::last_error_text;
using platform::win32::widen;

class Win32Action final : public Action {
 public:
  Win32Action(HMENU menu, UINT id) : menu_(menu), id_(id) {}
  Error set_text(std::string_view text) override {
    text_ = widen(text);
    if (appended_ && !ModifyMenuW(menu_, id_, MF_BYCOMMAND | MF_STRING, id_, text_.c_str())) {
      return Error::format("ModifyMenu: {}", last_error_text());
    }
    return {};
  }
  void on_triggered(std::function<void()> handler) override { triggered_ = std::move(handler); }

  Error append() {
    if (appended_) return Error("action already in the menu");
    if (!AppendMenuW(menu_, MF_STRING, id_, text_.c_str())) {
      return Error::format("AppendMenu: {}", last_error_text());
    }
    appended_ = true;
    return {};
  }
  UINT id() const { return id_; }
  void trigger() const {
    if (triggered_) triggered_();
  }

 private:
  HMENU menu_;
  UINT id_;
  std::wstring text_;
  bool appended_ = false;
  std::function<void()> triggered_;
};

namespace {

// Copies text into a fixed NOTIFYICONDATA field, cut to fit.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::wmemcpy(field, text.data(), n);
  field[n] = L'\0';
}

Error shell_error(const char* what) { return Error::format("Shell_NotifyIcon({}) failed", what); }

}  // namespace

Win32NotifyIcon::Win32NotifyIcon(HWND owner, UINT id, HMENU menu) : owner_(owner), id_(id), menu_(menu) {}

Result<std::unique_ptr<Win32NotifyIcon>> Win32NotifyIcon::create(HWND owner, UINT id) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return failf("CreatePopupMenu: {}", last_error_text());
  std::unique_ptr<Win32NotifyIcon> icon(new Win32NotifyIcon(owner, id, menu));
  NOTIFYICONDATAW data = icon->base();
  data.uFlags |= NIF_MESSAGE | NIF_STATE;
  data.uCallbackMessage = wm_notify_icon;
  data.dwState = NIS_HIDDEN;
  data.dwStateMask = NIS_HIDDEN;
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return fail(shell_error("NIM_ADD"));
  icon->added_ = true;
  return icon;
}

Win32NotifyIcon::~Win32NotifyIcon() {
  (void)dispose();
  DestroyMenu(menu_);
}

NOTIFYICONDATAW Win32NotifyIcon::base() const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner_;
  data.uID = id_;
  return data;
}

Error Win32NotifyIcon::modify(NOTIFYICONDATAW& data) {
  if (!added_) return Error("notify icon disposed");
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return shell_error("NIM_MODIFY");
  return {};
}

Error Win32NotifyIcon::set_icon(IconPtr icon) {
  NOTIFYICONDATAW data = base();
  data.uFlags = NIF_ICON;
  data.hIcon = small_icon_of(icon);
  if (Error err = modify(data)) return err;
  icon_ = std::move(icon);
  return {};
}

Error Win32NotifyIcon::set_tooltip(std::string_view text) {
  NOTIFYICONDATAW data = base();
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  tooltip_ = widen(text);
  copy_field(data.szTip, tooltip_);
  return modify(data);
}

Error Win32NotifyIcon::set_visible(bool visible) {
  NOTIFYICONDATAW data = base();
  data.uFlags = NIF_STATE;
  data.dwState = visible ? 0 : NIS_HIDDEN;
  data.dwStateMask = NIS_HIDDEN;
  if (Error err = modify(data)) return err;
  visible_ = visible;
  return {};
}

Result<Action*> Win32NotifyIcon::new_action() {
  // Menu command IDs start at 1: TrackPopupMenu's 0 means "nothing chosen".
  actions_.push_back(std::make_unique<Win32Action>(menu_, static_cast<UINT>(actions_.size() + 1)));
  return actions_.back().get();
}

Error Win32NotifyIcon::append_action(Action* action) {
  auto it = std::find_if(actions_.begin(), actions_.end(), [action](const auto& a) { return a.get() == action; });
  if (it == actions_.end()) return Error("action of another notify icon");
  return (*it)->append();
}

Error Win32NotifyIcon::show_balloon(BalloonIcon kind, IconPtr icon, std::string_view title,
                                    std::string_view text) {
  NOTIFYICONDATAW data = base();
  data.uFlags = NIF_INFO;
  copy_field(data.szInfoTitle, widen(title));
  copy_field(data.szInfo, widen(text));
  if (kind == BalloonIcon::custom && icon) {
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = large_icon_of(icon);
  } else {
    data.dwInfoFlags = NIIF_INFO;
  }
  return modify(data);
}

Error Win32NotifyIcon::dispose() {
  if (!added_) return {};
  NOTIFYICONDATAW data = base();
  added_ = false;
  if (!Shell_NotifyIconW(NIM_DELETE, &data)) return shell_error("NIM_DELETE");
  return {};
}

void Win32NotifyIcon::re_add() {
  if (!added_) return;
  NOTIFYICONDATAW data = base();
  data.uFlags = NIF_MESSAGE | NIF_STATE | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = wm_notify_icon;
  data.dwState = visible_ ? 0 : NIS_HIDDEN;
  data.dwStateMask = NIS_HIDDEN;
  copy_field(data.szTip, tooltip_);
  if (icon_) {
    data.uFlags |= NIF_ICON;
    data.hIcon = small_icon_of(icon_);
  }
  Shell_NotifyIconW(NIM_ADD, &data);
}

void Win32NotifyIcon::on_callback(UINT mouse_message) {
  switch (mouse_message) {
    case WM_LBUTTONDOWN:
      if (mouse_down_) mouse_down_(MouseButton::left);
      break;
    case WM_RBUTTONDOWN:
      if (mouse_down_) mouse_down_(MouseButton::right);
      break;
    case WM_MBUTTONDOWN:
      if (mouse_down_) mouse_down_(MouseButton::middle);
      break;
    case WM_RBUTTONUP:
      show_menu();
      break;
    default:
      break;
  }
}

bool Win32NotifyIcon::trigger_first_entry() {
  const UINT first = GetMenuItemID(menu_, 0);
  return first != static_cast<UINT>(-1) && trigger(first);
}

bool Win32NotifyIcon::trigger(UINT command) {
  for (const auto& action : actions_) {
    if (action->id() == command) {
      action->trigger();
      return true;
    }
  }
  return false;
}

void Win32NotifyIcon::show_menu() {
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(owner_);
  const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
      menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, owner_, nullptr));
  PostMessageW(owner_, WM_NULL, 0, 0);
  if (chosen != 0) trigger(chosen);
}

}  // namespace zelvan::platform::gui::win32
