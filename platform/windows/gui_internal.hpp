#pragma once
// Pieces of the Win32 GUI toolkit shared by its files (gui_toolkit.cpp, gui_window.cpp,
// gui_notify_icon.cpp): icons and fonts as handles, the box layout's arithmetic, window DPI,
// and the window classes.

#include <windows.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gui.hpp"

namespace zelvan::platform::gui::win32 {

// The tray callback of notification icons, sent to their owner window.
inline constexpr UINT wm_notify_icon = WM_APP + 1;

// Registered once per process by the toolkit.
inline constexpr wchar_t main_window_class[] = L"ZelvanDoHMainWindow";
inline constexpr wchar_t dialog_class[] = L"ZelvanDoHDialog";
inline constexpr wchar_t group_class[] = L"ZelvanDoHGroup";

class Win32Icon final : public Icon {
 public:
  // Takes ownership of the handles.
  Win32Icon(HBITMAP bitmap, HICON large, HICON small) : bitmap_(bitmap), large_(large), small_(small) {}
  ~Win32Icon() override;
  Win32Icon(const Win32Icon&) = delete;
  Win32Icon& operator=(const Win32Icon&) = delete;

  HBITMAP bitmap() const { return bitmap_; }
  // The picture at its own size, and at the system's small-icon size (title bars, the tray).
  HICON large() const { return large_; }
  HICON small() const { return small_; }

 private:
  HBITMAP bitmap_;
  HICON large_;
  HICON small_;
};

class Win32Font final : public Font {
 public:
  explicit Win32Font(HFONT font) : font_(font) {}
  ~Win32Font() override { DeleteObject(font_); }
  Win32Font(const Win32Font&) = delete;
  Win32Font& operator=(const Win32Font&) = delete;
  HFONT get() const { return font_; }

 private:
  HFONT font_;
};

HICON small_icon_of(const IconPtr& icon);
HICON large_icon_of(const IconPtr& icon);

// GetDpiForWindow where user32 has it (Windows 10 1607 on), else the horizontal logical pixels
// per inch of the window's device context. get_dpi_for_window is the looked-up function, or
// null to take the device context's value.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
GetDpiForWindowFn system_get_dpi_for_window();
int window_dpi(HWND hwnd, GetDpiForWindowFn get_dpi_for_window);

inline int dip_to_px(int dip, int dpi) { return MulDiv(dip, dpi, 96); }
inline int px_to_dip(int px, int dpi) { return MulDiv(px, 96, dpi); }

// The box layout's arithmetic, in device-independent pixels. Every item gets its preferred
// size; the run of items is placed at the start of the main axis, or centred with a centring
// alignment; along the cross axis an item is centred with a centring alignment and placed at
// the start otherwise.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr int default_margins = 9;
inline constexpr int default_spacing = 6;

Size layout_preferred_size(const BoxLayout& layout, std::span<const Size> items);
std::vector<Rect> layout_items(const BoxLayout& layout, Size area, std::span<const Size> items);

}  // namespace zelvan::platform::gui::win32
