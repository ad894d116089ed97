#pragma once
// The Win32 toolkit's windows: the main window, dialogs, groups and the widgets inside them.

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/windows/gui_internal.hpp"

namespace zelvan::platform::gui::win32 {

class Win32NotifyIcon;

// A widget or group inside a container: knows its preferred size and how to take its place.
class Item {
 public:
  virtual ~Item() = default;
  virtual Size preferred(int dpi) const = 0;  // device-independent pixels, margins included
  virtual void place(Rect rect, int dpi) = 0;  // rect in device-independent pixels, client area
};

// The children and the box layout of a window or group. hwnd is where children are created.
class ContainerBase : public virtual Container {
 public:
  ContainerBase(HWND hwnd, HFONT font) : hwnd_(hwnd), font_(font) {}

  Error set_layout(const BoxLayout& layout) override {
    layout_ = layout;
    return {};
  }
  Result<ImageView*> add_image_view() override;
  Result<Label*> add_link_label() override;
  Result<Label*> add_label(std::string_view text) override;
  Result<LineEdit*> add_line_edit(std::string_view text) override;
  Result<PushButton*> add_push_button(std::string_view text) override;
  Result<Container*> add_group(const BoxLayout& layout) override;

  Size content_preferred(int dpi) const;
  // Lays the children out in an area of that size (device-independent pixels) at offset.
  void arrange(Size area, int dpi, int offset_x = 0, int offset_y = 0);
  // A click from a button inside this container or its groups; false when none has that ID.
  bool click(int control_id);

  HWND hwnd() const { return hwnd_; }

 protected:
  HWND hwnd_;
  HFONT font_;

 private:
  HWND create_control(const wchar_t* cls, std::string_view text, DWORD style, DWORD ex_style = 0);

  BoxLayout layout_;
  std::vector<std::unique_ptr<Item>> items_;
};

// What the toolkit and the window procedure need of any of its top-level windows.
class WindowBase {
 public:
  virtual ~WindowBase() = default;
  virtual HWND window_handle() const = 0;
  virtual LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) = 0;
};

class Win32MainWindow final : public MainWindow, public ContainerBase, public WindowBase {
 public:
  static Result<std::unique_ptr<Win32MainWindow>> create(HFONT font);
  ~Win32MainWindow() override;

  HWND window_handle() const override { return hwnd_; }
  Error set_title(std::string_view title) override;
  Error set_icon(IconPtr icon) override;
  Error set_size(Size size) override;
  Size size() const override;
  Error set_x(int x) override;
  Error set_y(int y) override;
  int dpi() const override;
  std::uint32_t style() const override;
  Error set_style(std::uint32_t style) override;
  void set_visible(bool visible) override;
  bool visible() const override;

  // Tray callbacks arrive here and go to the icon of that ID.
  void add_notify_icon(Win32NotifyIcon* icon) { icons_.push_back(icon); }
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override;

 private:
  Win32MainWindow(HWND hwnd, HFONT font) : ContainerBase(hwnd, font) {}

  IconPtr icon_;
  std::vector<Win32NotifyIcon*> icons_;
  UINT taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
};

class Win32Dialog final : public Dialog, public ContainerBase, public WindowBase {
 public:
  static Result<std::unique_ptr<Win32Dialog>> create(HWND owner, HFONT font);
  ~Win32Dialog() override;

  HWND window_handle() const override { return hwnd_; }
  Error set_title(std::string_view title) override;
  Error set_icon(IconPtr icon) override;
  Error set_size(Size size) override;
  Size size() const override;
  Error set_x(int x) override;
  Error set_y(int y) override;
  int dpi() const override;
  std::uint32_t style() const override;
  Error set_style(std::uint32_t style) override;
  void set_visible(bool visible) override;
  bool visible() const override;

  Error set_min_size(Size size) override {
    min_size_ = size;
    return {};
  }
  void set_default_button(PushButton* button) override { default_button_ = button; }
  void set_cancel_button(PushButton* button) override { cancel_button_ = button; }
  int run() override;
  void close(int result) override;

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override;

 private:
  Win32Dialog(HWND hwnd, HWND owner, HFONT font) : ContainerBase(hwnd, font), owner_(owner) {}
  void press(PushButton* button, int fallback_result);

  HWND owner_;
  IconPtr icon_;
  Size min_size_;
  PushButton* default_button_ = nullptr;
  PushButton* cancel_button_ = nullptr;
  int result_ = dialog_none;
  bool closed_ = false;
};

// The window procedure of the main window and dialog classes: finds the WindowBase through
// GWLP_USERDATA. Groups pass their buttons' commands up to their top-level window.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK group_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace zelvan::platform::gui::win32
