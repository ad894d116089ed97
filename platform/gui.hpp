#pragma once
// The GUI toolkit the tray program is written against: a hidden main window that owns a
// notification icon, message boxes, a small modal dialog, and the window message loop. The
// numbers (styles, alignments, dialog results, mouse buttons) are the Win32 toolkit's, so that
// the program's texts and tests speak of the same values on every backend.
//
// Every object and every call belongs to the thread that runs the message loop (the main
// thread). Handlers run on it, one at a time, while run() or a modal dialog is inside its loop.
// Objects made through a window are owned by that window and live as long as it does.
//
// Backends: Win32 (platform/windows), headless (platform/posix: balloons, tooltips and message
// boxes become lines on standard error; SIGINT and SIGTERM trigger the context menu's first
// action; a dialog reads a line from the terminal), and a recording toolkit for tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelvan::platform::gui {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// MessageBox styles (MB_ICONERROR, MB_ICONINFORMATION) and the result of a dismissed box.
inline constexpr std::uint32_t mb_icon_error = 0x10;
inline constexpr std::uint32_t mb_icon_information = 0x40;
inline constexpr int id_ok = 1;

// The window style bit WS_DISABLED.
inline constexpr std::uint32_t ws_disabled = 0x08000000;

// Dialog results: closed by its OK, by its Cancel, or some other way (close box, owner gone).
inline constexpr int dialog_ok = 1;
inline constexpr int dialog_cancel = 2;
inline constexpr int dialog_none = 0;

enum class MouseButton : int { left = 1, right = 2, middle = 3 };

// Where a layout or a widget puts its items (the toolkit's Alignment2D values).
enum class Alignment : int {
  default_ = 0,
  near_near = 1,  // top left
  center_near = 2,
  far_near = 3,
  near_center = 4,
  center_center = 5,
};

enum class FontStyle { regular, bold };

enum class BalloonIcon { info, custom };

// A box layout. Unset margins and spacing keep the toolkit's defaults.
struct BoxLayout {
  enum class Direction { horizontal, vertical } direction = Direction::horizontal;
  int margins = -1;  // device-independent pixels on every side; -1: default
  int spacing = -1;  // between items; -1: default
  Alignment alignment = Alignment::default_;
};

// An image usable as window icon, notification icon, balloon icon and image-view content.
class Icon {
 public:
  virtual ~Icon() = default;
};
using IconPtr = std::shared_ptr<const Icon>;

class Font {
 public:
  virtual ~Font() = default;
};
using FontPtr = std::shared_ptr<const Font>;

class ImageView {
 public:
  virtual ~ImageView() = default;
  virtual Error set_margin(int margin) = 0;
  virtual Error set_alignment(Alignment alignment) = 0;
  virtual Error set_size(Size size) = 0;
  virtual Error set_image(IconPtr image) = 0;
};

class Label {
 public:
  virtual ~Label() = default;
  virtual Error set_font(FontPtr font) = 0;
  virtual Error set_text(std::string_view text) = 0;
};

class LineEdit {
 public:
  virtual ~LineEdit() = default;
  virtual std::string text() const = 0;
  virtual Error set_text(std::string_view text) = 0;
};

class PushButton {
 public:
  virtual ~PushButton() = default;
  virtual Error set_text(std::string_view text) = 0;
  virtual void on_clicked(std::function<void()> handler) = 0;
};

// Something that holds widgets in a box layout: a window, a dialog, a group inside a dialog.
class Container {
 public:
  virtual ~Container() = default;
  virtual Error set_layout(const BoxLayout& layout) = 0;
  virtual Result<ImageView*> add_image_view() = 0;
  // A label whose text may hold links.
  virtual Result<Label*> add_link_label() = 0;
  virtual Result<Label*> add_label(std::string_view text) = 0;
  virtual Result<LineEdit*> add_line_edit(std::string_view text) = 0;
  virtual Result<PushButton*> add_push_button(std::string_view text) = 0;
  // A borderless group with its own layout.
  virtual Result<Container*> add_group(const BoxLayout& layout) = 0;
};

class Window : public virtual Container {
 public:
  virtual Error set_title(std::string_view title) = 0;
  virtual Error set_icon(IconPtr icon) = 0;
  // In device-independent pixels; size() is the outer size.
  virtual Error set_size(Size size) = 0;
  virtual Size size() const = 0;
  virtual Error set_x(int x) = 0;
  virtual Error set_y(int y) = 0;
  // The window's dots per inch: the system's per-window value, or where the system lacks it,
  // the horizontal logical pixels per inch of the window's device context.
  virtual int dpi() const = 0;
  virtual std::uint32_t style() const = 0;
  virtual Error set_style(std::uint32_t style) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool visible() const = 0;
};

class MainWindow : public Window {};

class Dialog : public Window {
 public:
  virtual Error set_min_size(Size size) = 0;
  // Enter presses the default button, Escape the cancel button.
  virtual void set_default_button(PushButton* button) = 0;
  virtual void set_cancel_button(PushButton* button) = 0;
  // Shows the dialog modally over its owner (disabled meanwhile) until close(); gives the
  // result. When the dialog closes, the toolkit enables its owner and brings it to the screen.
  virtual int run() = 0;
  virtual void close(int result) = 0;
};

// A context-menu entry.
class Action {
 public:
  virtual ~Action() = default;
  virtual Error set_text(std::string_view text) = 0;
  virtual void on_triggered(std::function<void()> handler) = 0;
};

class NotifyIcon {
 public:
  virtual ~NotifyIcon() = default;
  virtual Error set_icon(IconPtr icon) = 0;
  virtual Error set_tooltip(std::string_view text) = 0;
  virtual Error set_visible(bool visible) = 0;
  // Any mouse button pressed on the icon; the right button also opens the context menu.
  virtual void on_mouse_down(std::function<void(MouseButton)> handler) = 0;
  // A new action, owned by the icon; it shows only once appended.
  virtual Result<Action*> new_action() = 0;
  virtual Error append_action(Action* action) = 0;
  // icon is used with BalloonIcon::custom.
  virtual Error show_balloon(BalloonIcon kind, IconPtr icon, std::string_view title,
                             std::string_view text) = 0;
  // Takes the icon off the notification area.
  virtual Error dispose() = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Loads a bitmap file at the given dots per inch and makes an icon from it.
  virtual Result<IconPtr> icon_from_bitmap_file(const std::filesystem::path& path, int dpi) = 0;
  virtual Result<FontPtr> new_font(std::string_view family, int points, FontStyle style) = 0;

  // The toolkit keeps the main window and the notification icon until it is destroyed.
  virtual Result<MainWindow*> new_main_window() = 0;
  virtual Result<NotifyIcon*> new_notify_icon(MainWindow& owner) = 0;
  // A dialog belongs to its caller; owner must outlive it (may be null).
  virtual Result<std::unique_ptr<Dialog>> new_dialog(Window* owner) = 0;

  // Blocks until dismissed; owner may be null. Gives the button pressed (id_ok).
  virtual int message_box(Window* owner, std::string_view title, std::string_view text,
                          std::uint32_t style) = 0;

  // The primary screen, in pixels.
  virtual Size screen_size() const = 0;

  // The message loop of the main window: dispatches events to their handlers until exit().
  virtual int run(MainWindow& window) = 0;
  // Ends the message loop; run() returns code once the current handler has returned.
  virtual void exit(int code) = 0;
};

// This platform's toolkit (headless on posix).
std::unique_ptr<Toolkit> new_toolkit();

}  // namespace zelvan::platform::gui
