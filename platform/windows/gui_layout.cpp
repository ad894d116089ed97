// The box layout's arithmetic and the window DPI lookup of the Win32 toolkit.

#include <algorithm>

#include "platform/windows/gui_internal.hpp"

namespace zelvan::platform::gui::win32 {
namespace {

bool horizontal(const BoxLayout& layout) { return layout.direction == BoxLayout::Direction::horizontal; }
int margins_of(const BoxLayout& layout) { return layout.margins < 0 ? default_margins : layout.margins; }
int spacing_of(const BoxLayout& layout) { return layout.spacing < 0 ? default_spacing : layout.spacing; }

bool centres_main(const BoxLayout& layout) {
  if (layout.alignment == Alignment::center_center) return true;
  return horizontal(layout) ? layout.alignment == Alignment::center_near
                            : layout.alignment == Alignment::near_center;
}

bool centres_cross(const BoxLayout& layout) {
  if (layout.alignment == Alignment::center_center) return true;
  return horizontal(layout) ? layout.alignment == Alignment::near_center
                            : layout.alignment == Alignment::center_near;
}

}  // namespace

Size layout_preferred_size(const BoxLayout& layout, std::span<const Size> items) {
  const int m = margins_of(layout);
  int main = 0;
  int cross = 0;
  for (const Size& s : items) {
    main += horizontal(layout) ? s.width : s.height;
    cross = std::max(cross, horizontal(layout) ? s.height : s.width);
  }
  if (!items.empty()) main += spacing_of(layout) * static_cast<int>(items.size() - 1);
  return horizontal(layout) ? Size{main + 2 * m, cross + 2 * m} : Size{cross + 2 * m, main + 2 * m};
}

std::vector<Rect> layout_items(const BoxLayout& layout, Size area, std::span<const Size> items) {
  const int m = margins_of(layout);
  const Size preferred = layout_preferred_size(layout, items);
  const bool h = horizontal(layout);
  const int area_main = h ? area.width : area.height;
  const int area_cross = (h ? area.height : area.width) - 2 * m;
  const int run = (h ? preferred.width : preferred.height) - 2 * m;
  int at = m + (centres_main(layout) ? std::max(0, (area_main - 2 * m - run) / 2) : 0);

  std::vector<Rect> out;
  out.reserve(items.size());
  for (const Size& s : items) {
    const int item_main = h ? s.width : s.height;
    const int item_cross = h ? s.height : s.width;
    const int cross_at = m + (centres_cross(layout) ? std::max(0, (area_cross - item_cross) / 2) : 0);
    out.push_back(h ? Rect{at, cross_at, s.width, s.height} : Rect{cross_at, at, s.width, s.height});
    at += item_main + spacing_of(layout);
  }
  return out;
}

GetDpiForWindowFn system_get_dpi_for_window() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  // Through void*: FARPROC and the real signature are unrelated function types.
  return reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
}

int window_dpi(HWND hwnd, GetDpiForWindowFn get_dpi_for_window) {
  if (get_dpi_for_window != nullptr) return static_cast<int>(get_dpi_for_window(hwnd));
  HDC dc = GetDC(hwnd);
  if (dc == nullptr) return 0;
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(hwnd, dc);
  return dpi;
}

}  // namespace zelvan::platform::gui::win32
