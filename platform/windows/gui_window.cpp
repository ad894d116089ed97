// The Win32 toolkit's windows and widgets: standard controls (STATIC, SysLink, EDIT, BUTTON)
// in our own top-level and group windows, placed by the box layout.

#include "platform/windows/gui_window.hpp"

#include <commctrl.h>

#include <algorithm>
#include <atomic>

#include "platform/windows/gui_notify_icon.hpp"
#include "platform/windows/text.hpp"

namespace zelvan::platform::gui::win32 {
namespace {

using platform::win32::last_error_text;
using platform::win32::narrow;
using platform::win32::widen;

// Control IDs, unique in the process; below them the dialog's IDOK and IDCANCEL.
std::atomic<int> next_control_id{1000};

// Windows' edit and static controls break lines at CR LF.
std::wstring with_crlf(std::string_view text) {
  std::wstring in = widen(text);
  std::wstring out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == L'\n' && (i == 0 || in[i - 1] != L'\r')) out += L'\r';
    out += in[i];
  }
  return out;
}

std::wstring window_text(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
  return text;
}

// The size of text in the control's font, in device-independent pixels.
Size text_extent(HWND hwnd, const std::wstring& text, int dpi) {
  HDC dc = GetDC(hwnd);
  if (dc == nullptr) return {};
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  RECT r{0, 0, 0, 0};
  const std::wstring measured = text.empty() ? std::wstring(L" ") : text;
  DrawTextW(dc, measured.c_str(), static_cast<int>(measured.size()), &r, DT_CALCRECT | DT_NOPREFIX);
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  const int d = dpi > 0 ? dpi : 96;
  return {px_to_dip(r.right - r.left, d), px_to_dip(r.bottom - r.top, d)};
}

void move(HWND hwnd, Rect r, int dpi) {
  const int d = dpi > 0 ? dpi : 96;
  MoveWindow(hwnd, dip_to_px(r.x, d), dip_to_px(r.y, d), dip_to_px(r.width, d), dip_to_px(r.height, d), TRUE);
}

Error set_text_of(HWND hwnd, const std::wstring& text) {
  if (!SetWindowTextW(hwnd, text.c_str())) return Error::format("SetWindowText: {}", last_error_text());
  return {};
}

class Win32ImageView final : public ImageView, public Item {
 public:
  explicit Win32ImageView(HWND hwnd) : hwnd_(hwnd) {}
  Error set_margin(int margin) override {
    margin_ = margin;
    return {};
  }
  Error set_alignment(Alignment alignment) override {
    alignment_ = alignment;
    return {};
  }
  Error set_size(Size size) override {
    size_ = size;
    return {};
  }
  Error set_image(IconPtr image) override {
    image_ = std::move(image);
    SendMessageW(hwnd_, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(large_icon_of(image_)));
    return {};
  }
  Size preferred(int) const override { return {size_.width + 2 * margin_, size_.height + 2 * margin_}; }
  void place(Rect r, int dpi) override {
    // The picture sits inside its margin, at the top left for the near-near alignment.
    move(hwnd_, {r.x + margin_, r.y + margin_, size_.width, size_.height}, dpi);
  }

 private:
  HWND hwnd_;
  int margin_ = 0;
  Alignment alignment_ = Alignment::near_near;
  Size size_{16, 16};
  IconPtr image_;
};

class Win32Label final : public Label, public Item {
 public:
  explicit Win32Label(HWND hwnd) : hwnd_(hwnd) {}
  Error set_font(FontPtr font) override {
    font_ = std::move(font);
    if (auto* f = dynamic_cast<const Win32Font*>(font_.get())) {
      SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(f->get()), TRUE);
    }
    return {};
  }
  Error set_text(std::string_view text) override { return set_text_of(hwnd_, with_crlf(text)); }
  Size preferred(int dpi) const override {
    Size s = text_extent(hwnd_, window_text(hwnd_), dpi);
    return {s.width + 4, s.height + 2};
  }
  void place(Rect r, int dpi) override { move(hwnd_, r, dpi); }

 private:
  HWND hwnd_;
  FontPtr font_;
};

class Win32LineEdit final : public LineEdit, public Item {
 public:
  explicit Win32LineEdit(HWND hwnd) : hwnd_(hwnd) {}
  std::string text() const override { return narrow(window_text(hwnd_)); }
  Error set_text(std::string_view text) override { return set_text_of(hwnd_, widen(text)); }
  Size preferred(int dpi) const override {
    Size s = text_extent(hwnd_, L"M", dpi);
    return {160, s.height + 10};
  }
  void place(Rect r, int dpi) override { move(hwnd_, r, dpi); }

 private:
  HWND hwnd_;
};

class Win32PushButton final : public PushButton, public Item {
 public:
  Win32PushButton(HWND hwnd, int id) : hwnd_(hwnd), id_(id) {}
  Error set_text(std::string_view text) override { return set_text_of(hwnd_, widen(text)); }
  void on_clicked(std::function<void()> handler) override { clicked_ = std::move(handler); }
  Size preferred(int dpi) const override {
    Size s = text_extent(hwnd_, window_text(hwnd_), dpi);
    return {std::max(75, s.width + 20), std::max(23, s.height + 10)};
  }
  void place(Rect r, int dpi) override { move(hwnd_, r, dpi); }

  int id() const { return id_; }
  HWND hwnd() const { return hwnd_; }
  void click() const {
    if (clicked_) clicked_();
  }

 private:
  HWND hwnd_;
  int id_;
  std::function<void()> clicked_;
};

class Win32Group final : public ContainerBase, public Item {
 public:
  Win32Group(HWND hwnd, HFONT font, const BoxLayout& layout) : ContainerBase(hwnd, font) {
    (void)set_layout(layout);
  }
  ~Win32Group() override { DestroyWindow(hwnd_); }
  Win32Group(const Win32Group&) = delete;
  Win32Group& operator=(const Win32Group&) = delete;

  Size preferred(int dpi) const override { return content_preferred(dpi); }
  void place(Rect r, int dpi) override {
    move(hwnd_, r, dpi);
    arrange({r.width, r.height}, dpi);
  }
};

int dpi_of(HWND hwnd) { return window_dpi(hwnd, system_get_dpi_for_window()); }

// The common parts of the two top-level window kinds.
Size outer_size(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  const int d = std::max(1, dpi_of(hwnd));
  return {px_to_dip(r.right - r.left, d), px_to_dip(r.bottom - r.top, d)};
}

Error resize(HWND hwnd, Size size) {
  const int d = std::max(1, dpi_of(hwnd));
  if (!SetWindowPos(hwnd, nullptr, 0, 0, dip_to_px(size.width, d), dip_to_px(size.height, d),
                    SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return Error::format("SetWindowPos: {}", last_error_text());
  }
  return {};
}

Error move_axis(HWND hwnd, int value, bool x) {
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return Error::format("GetWindowRect: {}", last_error_text());
  const int d = std::max(1, dpi_of(hwnd));
  const int px = dip_to_px(value, d);
  if (!SetWindowPos(hwnd, nullptr, x ? px : r.left, x ? r.top : px, 0, 0,
                    SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return Error::format("SetWindowPos: {}", last_error_text());
  }
  return {};
}

Error replace_style(HWND hwnd, std::uint32_t style) {
  SetLastError(0);
  if (SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(style)) == 0 && GetLastError() != 0) {
    return Error::format("SetWindowLongPtr: {}", last_error_text());
  }
  // The frame is cached: tell the window that it changed.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return {};
}

void set_icons(HWND hwnd, const IconPtr& icon) {
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large_icon_of(icon)));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_of(icon)));
}

}  // namespace

HWND ContainerBase::create_control(const wchar_t* cls, std::string_view text, DWORD style, DWORD ex_style) {
  const int id = next_control_id.fetch_add(1);
  HWND hwnd = CreateWindowExW(ex_style, cls, with_crlf(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10,
                              hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd != nullptr && font_ != nullptr) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return hwnd;
}

Result<ImageView*> ContainerBase::add_image_view() {
  HWND hwnd = create_control(L"STATIC", "", SS_ICON | SS_REALSIZECONTROL);
  if (hwnd == nullptr) return failf("create image view: {}", last_error_text());
  auto view = std::make_unique<Win32ImageView>(hwnd);
  ImageView* raw = view.get();
  items_.push_back(std::move(view));
  return raw;
}

Result<Label*> ContainerBase::add_link_label() {
  // SysLink comes with version 6 of the common controls (the manifest asks for it); without
  // it the text shows in a plain label.
  HWND hwnd = create_control(WC_LINK, "", 0);
  if (hwnd == nullptr) hwnd = create_control(L"STATIC", "", SS_LEFT | SS_NOPREFIX);
  if (hwnd == nullptr) return failf("create link label: {}", last_error_text());
  auto label = std::make_unique<Win32Label>(hwnd);
  Label* raw = label.get();
  items_.push_back(std::move(label));
  return raw;
}

Result<Label*> ContainerBase::add_label(std::string_view text) {
  HWND hwnd = create_control(L"STATIC", text, SS_LEFT | SS_NOPREFIX);
  if (hwnd == nullptr) return failf("create label: {}", last_error_text());
  auto label = std::make_unique<Win32Label>(hwnd);
  Label* raw = label.get();
  items_.push_back(std::move(label));
  return raw;
}

Result<LineEdit*> ContainerBase::add_line_edit(std::string_view text) {
  HWND hwnd = create_control(L"EDIT", text, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE);
  if (hwnd == nullptr) return failf("create line edit: {}", last_error_text());
  auto edit = std::make_unique<Win32LineEdit>(hwnd);
  LineEdit* raw = edit.get();
  items_.push_back(std::move(edit));
  return raw;
}

Result<PushButton*> ContainerBase::add_push_button(std::string_view text) {
  HWND hwnd = create_control(L"BUTTON", text, WS_TABSTOP | BS_PUSHBUTTON);
  if (hwnd == nullptr) return failf("create push button: {}", last_error_text());
  auto button = std::make_unique<Win32PushButton>(hwnd, GetDlgCtrlID(hwnd));
  PushButton* raw = button.get();
  items_.push_back(std::move(button));
  return raw;
}

Result<Container*> ContainerBase::add_group(const BoxLayout& layout) {
  HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, group_class, L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                              hwnd_, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return failf("create group: {}", last_error_text());
  auto group = std::make_unique<Win32Group>(hwnd, font_, layout);
  Container* raw = group.get();
  items_.push_back(std::move(group));
  return raw;
}

Size ContainerBase::content_preferred(int dpi) const {
  std::vector<Size> sizes;
  for (const auto& item : items_) sizes.push_back(item->preferred(dpi));
  return layout_preferred_size(layout_, sizes);
}

void ContainerBase::arrange(Size area, int dpi, int offset_x, int offset_y) {
  std::vector<Size> sizes;
  for (const auto& item : items_) sizes.push_back(item->preferred(dpi));
  const auto rects = layout_items(layout_, area, sizes);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Rect r = rects[i];
    r.x += offset_x;
    r.y += offset_y;
    items_[i]->place(r, dpi);
  }
}

bool ContainerBase::click(int control_id) {
  for (const auto& item : items_) {
    if (auto* button = dynamic_cast<Win32PushButton*>(item.get()); button && button->id() == control_id) {
      button->click();
      return true;
    }
    if (auto* group = dynamic_cast<Win32Group*>(item.get()); group && group->click(control_id)) return true;
  }
  return false;
}

// --- main window ---

Result<std::unique_ptr<Win32MainWindow>> Win32MainWindow::create(HFONT font) {
  HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, main_window_class, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return failf("CreateWindowEx: {}", last_error_text());
  // Explorer, at a lower integrity level than this elevated program, announces its restart
  // with "TaskbarCreated": a message Windows drops on its way up unless the window lets it in.
  ChangeWindowMessageFilterEx(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), MSGFLT_ALLOW, nullptr);
  std::unique_ptr<Win32MainWindow> window(new Win32MainWindow(hwnd, font));
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<WindowBase*>(window.get())));
  return window;
}

Win32MainWindow::~Win32MainWindow() {
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

Error Win32MainWindow::set_title(std::string_view title) { return set_text_of(hwnd_, widen(title)); }
Error Win32MainWindow::set_icon(IconPtr icon) {
  icon_ = std::move(icon);
  set_icons(hwnd_, icon_);
  return {};
}
Error Win32MainWindow::set_size(Size size) { return resize(hwnd_, size); }
Size Win32MainWindow::size() const { return outer_size(hwnd_); }
Error Win32MainWindow::set_x(int x) { return move_axis(hwnd_, x, true); }
Error Win32MainWindow::set_y(int y) { return move_axis(hwnd_, y, false); }
int Win32MainWindow::dpi() const { return dpi_of(hwnd_); }
std::uint32_t Win32MainWindow::style() const {
  return static_cast<std::uint32_t>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
}
Error Win32MainWindow::set_style(std::uint32_t style) { return replace_style(hwnd_, style); }
void Win32MainWindow::set_visible(bool visible) {
  if (visible) {
    RECT client{};
    GetClientRect(hwnd_, &client);
    const int d = std::max(1, dpi());
    arrange({px_to_dip(client.right, d), px_to_dip(client.bottom, d)}, d);
  }
  ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
}
bool Win32MainWindow::visible() const { return IsWindowVisible(hwnd_) != FALSE; }

LRESULT Win32MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == wm_notify_icon) {
    // A modal dialog or message box over this window disables it: its handler still runs, and
    // no other handler may start meanwhile.
    if (!IsWindowEnabled(hwnd_)) return 0;
    for (auto* icon : icons_) {
      if (icon->id() == static_cast<UINT>(wp)) icon->on_callback(static_cast<UINT>(LOWORD(lp)));
    }
    return 0;
  }
  if (msg == taskbar_created_ && taskbar_created_ != 0) {
    // Explorer restarted: the icons must be added again.
    for (auto* icon : icons_) icon->re_add();
    return 0;
  }
  if (msg == WM_CLOSE || (msg == WM_ENDSESSION && wp != FALSE)) {
    // The window is never shown. Something closes it all the same (taskkill without /F, an
    // installer), or the session ends and the process with it once this returns: either way
    // out is the context menu's first entry, the exit entry, so that what it puts back is put
    // back. Without one, the loop just ends.
    for (auto* icon : icons_) {
      if (icon->trigger_first_entry()) return 0;
    }
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

// --- dialog ---

Result<std::unique_ptr<Win32Dialog>> Win32Dialog::create(HWND owner, HFONT font) {
  HWND hwnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, dialog_class, L"",
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                              300, 100, owner, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return failf("CreateWindowEx: {}", last_error_text());
  std::unique_ptr<Win32Dialog> dialog(new Win32Dialog(hwnd, owner, font));
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<WindowBase*>(dialog.get())));
  return dialog;
}

Win32Dialog::~Win32Dialog() {
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

Error Win32Dialog::set_title(std::string_view title) { return set_text_of(hwnd_, widen(title)); }
Error Win32Dialog::set_icon(IconPtr icon) {
  icon_ = std::move(icon);
  set_icons(hwnd_, icon_);
  return {};
}
Error Win32Dialog::set_size(Size size) { return resize(hwnd_, size); }
Size Win32Dialog::size() const { return outer_size(hwnd_); }
Error Win32Dialog::set_x(int x) { return move_axis(hwnd_, x, true); }
Error Win32Dialog::set_y(int y) { return move_axis(hwnd_, y, false); }
int Win32Dialog::dpi() const { return dpi_of(hwnd_); }
std::uint32_t Win32Dialog::style() const { return static_cast<std::uint32_t>(GetWindowLongPtrW(hwnd_, GWL_STYLE)); }
Error Win32Dialog::set_style(std::uint32_t style) { return replace_style(hwnd_, style); }
void Win32Dialog::set_visible(bool visible) { ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE); }
bool Win32Dialog::visible() const { return IsWindowVisible(hwnd_) != FALSE; }

void Win32Dialog::close(int result) {
  result_ = result;
  closed_ = true;
  PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes the modal loop
}

void Win32Dialog::press(PushButton* button, int fallback_result) {
  if (auto* b = dynamic_cast<Win32PushButton*>(button)) {
    b->click();
  } else {
    close(fallback_result);
  }
}

int Win32Dialog::run() {
  const int d = std::max(1, dpi());
  // Big enough for the layout's wish and the minimum size, centred on the screen.
  const Size content = content_preferred(d);
  RECT frame{0, 0, dip_to_px(content.width, d), dip_to_px(content.height, d)};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)));
  const int width = std::max<int>(frame.right - frame.left, dip_to_px(min_size_.width, d));
  const int height = std::max<int>(frame.bottom - frame.top, dip_to_px(min_size_.height, d));
  SetWindowPos(hwnd_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER);
  RECT client{};
  GetClientRect(hwnd_, &client);
  arrange({px_to_dip(client.right, d), px_to_dip(client.bottom, d)}, d);

  if (owner_ != nullptr) EnableWindow(owner_, FALSE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  if (auto* b = dynamic_cast<Win32PushButton*>(default_button_)) {
    SendMessageW(b->hwnd(), BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  }

  closed_ = false;
  result_ = dialog_none;
  MSG msg;
  while (!closed_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // The application's loop was asked to end: leave that request for it.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    // Tab between controls, Enter for the default button, Escape for the cancel button.
    if (!IsDialogMessageW(hwnd_, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // As the toolkit does for every modal dialog: the owner is enabled and back on the screen.
  if (owner_ != nullptr) {
    EnableWindow(owner_, TRUE);
    ShowWindow(owner_, SW_SHOW);
  }
  ShowWindow(hwnd_, SW_HIDE);
  return result_;
}

LRESULT Win32Dialog::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id == IDOK) {
        press(default_button_, dialog_ok);
      } else if (id == IDCANCEL) {
        press(cancel_button_, dialog_cancel);
      } else if (HIWORD(wp) == BN_CLICKED) {
        click(id);
      }
      return 0;
    }
    case DM_GETDEFID:
      if (auto* b = dynamic_cast<Win32PushButton*>(default_button_)) return MAKELRESULT(b->id(), DC_HASDEFID);
      return 0;
    case WM_CLOSE:
      close(dialog_none);
      return 0;
    default:
      return DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* target = reinterpret_cast<WindowBase*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (target == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return target->handle(msg, wp, lp);
}

LRESULT CALLBACK group_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND) {
    return SendMessageW(GetAncestor(hwnd, GA_ROOT), msg, wp, lp);
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace zelvan::platform::gui::win32
