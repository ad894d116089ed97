// Win32 backend of the GUI toolkit: window classes, icons from bitmap files, fonts, message
// boxes and the message loop. Windows and widgets: gui_window.cpp; the tray: gui_notify_icon.cpp.

#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <vector>

#include "platform/gui.hpp"
#include "platform/windows/gui_internal.hpp"
#include "platform/windows/gui_notify_icon.hpp"
#include "platform/windows/gui_window.hpp"
#include "platform/windows/text.hpp"

namespace zelvan::platform::gui {
namespace win32 {

Win32Icon::~Win32Icon() {
  if (small_ != nullptr && small_ != large_) DestroyIcon(small_);
  if (large_ != nullptr) DestroyIcon(large_);
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

HICON small_icon_of(const IconPtr& icon) {
  auto* i = dynamic_cast<const Win32Icon*>(icon.get());
  return i != nullptr ? i->small() : nullptr;
}

HICON large_icon_of(const IconPtr& icon) {
  auto* i = dynamic_cast<const Win32Icon*>(icon.get());
  return i != nullptr ? i->large() : nullptr;
}

namespace {

using platform::win32::last_error_text;
using platform::win32::widen;

HWND handle_of(const Window* window) {
  auto* base = dynamic_cast<const WindowBase*>(window);
  return base != nullptr ? base->window_handle() : nullptr;
}

Error register_classes() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  struct Class {
    const wchar_t* name;
    WNDPROC proc;
    int brush;
  };
  for (const Class& c : {Class{main_window_class, window_proc, COLOR_WINDOW + 1},
                         Class{dialog_class, window_proc, COLOR_BTNFACE + 1},
                         Class{group_class, group_proc, COLOR_BTNFACE + 1}}) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = c.proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(c.brush));
    wc.lpszClassName = c.name;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Error::format("RegisterClassEx: {}", last_error_text());
    }
  }
  return {};
}

// The system's message font: what dialogs use unless told otherwise.
HFONT message_font() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  }
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

class Win32Toolkit final : public Toolkit {
 public:
  explicit Win32Toolkit(Error init_error) : init_error_(std::move(init_error)), font_(message_font()) {}
  ~Win32Toolkit() override {
    icons_.clear();
    windows_.clear();
    if (font_ != nullptr) DeleteObject(font_);
  }
  Win32Toolkit(const Win32Toolkit&) = delete;
  Win32Toolkit& operator=(const Win32Toolkit&) = delete;

  Result<IconPtr> icon_from_bitmap_file(const std::filesystem::path& path, int) override {
    // A DIB section keeps a 32-bit picture's alpha channel, which the icon then uses.
    auto* bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, path.wstring().c_str(), IMAGE_BITMAP, 0, 0,
                                                   LR_LOADFROMFILE | LR_CREATEDIBSECTION));
    if (bitmap == nullptr) return failf("LoadImage {}: {}", path.string(), last_error_text());
    BITMAP info{};
    GetObjectW(bitmap, sizeof info, &info);
    // An all-zero AND mask: every pixel comes from the picture.
    HBITMAP mask = CreateBitmap(info.bmWidth, info.bmHeight, 1, 1, nullptr);
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmMask = mask;
    ii.hbmColor = bitmap;
    HICON large = mask != nullptr ? CreateIconIndirect(&ii) : nullptr;
    const std::string err = large == nullptr ? last_error_text() : std::string();
    if (mask != nullptr) DeleteObject(mask);
    if (large == nullptr) {
      DeleteObject(bitmap);
      return failf("CreateIconIndirect {}: {}", path.string(), err);
    }
    auto* small = static_cast<HICON>(CopyImage(large, IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
    return std::make_shared<Win32Icon>(bitmap, large, small != nullptr ? small : large);
  }

  Result<FontPtr> new_font(std::string_view family, int points, FontStyle style) override {
    LOGFONTW lf{};
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    lf.lfHeight = -MulDiv(points, dpi, 72);
    lf.lfWeight = style == FontStyle::bold ? FW_BOLD : FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    const std::wstring face = widen(family);
    if (face.size() >= LF_FACESIZE) return failf("font family too long: {}", family);
    face.copy(lf.lfFaceName, face.size());
    HFONT font = CreateFontIndirectW(&lf);
    if (font == nullptr) return failf("CreateFontIndirect: {}", last_error_text());
    return std::make_shared<Win32Font>(font);
  }

  Result<MainWindow*> new_main_window() override {
    if (init_error_) return fail(init_error_);
    auto window = Win32MainWindow::create(font_);
    if (!window) return fail(window.error());
    MainWindow* raw = window->get();
    windows_.push_back(std::move(*window));
    return raw;
  }

  Result<NotifyIcon*> new_notify_icon(MainWindow& owner) override {
    auto* main = dynamic_cast<Win32MainWindow*>(&owner);
    if (main == nullptr) return failf("notify icon: not a window of this toolkit");
    auto icon = Win32NotifyIcon::create(main->window_handle(), static_cast<UINT>(icons_.size() + 1));
    if (!icon) return fail(icon.error());
    main->add_notify_icon(icon->get());
    NotifyIcon* raw = icon->get();
    icons_.push_back(std::move(*icon));
    return raw;
  }

  Result<std::unique_ptr<Dialog>> new_dialog(Window* owner) override {
    if (init_error_) return fail(init_error_);
    auto dialog = Win32Dialog::create(handle_of(owner), font_);
    if (!dialog) return fail(dialog.error());
    return std::unique_ptr<Dialog>(std::move(*dialog));
  }

  int message_box(Window* owner, std::string_view title, std::string_view text, std::uint32_t style) override {
    return MessageBoxW(handle_of(owner), widen(text).c_str(), widen(title).c_str(), style);
  }

  Size screen_size() const override { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

  int run(MainWindow&) override {
    MSG msg;
    for (;;) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) return static_cast<int>(msg.wParam);
      if (got < 0) return -1;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void exit(int code) override { PostQuitMessage(code); }

 private:
  Error init_error_;
  HFONT font_;
  std::vector<std::unique_ptr<Win32NotifyIcon>> icons_;
  std::vector<std::unique_ptr<Win32MainWindow>> windows_;
};

}  // namespace
}  // namespace win32

std::unique_ptr<Toolkit> new_toolkit() {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_LINK_CLASS};
  InitCommonControlsEx(&icc);
  return std::make_unique<win32::Win32Toolkit>(win32::register_classes());
}

}  // namespace zelvan::platform::gui
