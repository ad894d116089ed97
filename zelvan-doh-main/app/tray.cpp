#include "zelvan-doh-main/app/tray.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "zelvan-doh-main/app/builtin_config.hpp"
#include "zelvan-doh-main/app/info_text.hpp"

namespace zelvan::app {
namespace gui = platform::gui;

Point window_position(gui::Size screen, gui::Size window, int dpi) {
  const int d = dpi == 0 ? 96 : dpi;
  return {(screen.width - window.width) / 2 / d * 96, (screen.height - window.height) / 2 / d * 96};
}

Tray::Tray(gui::Toolkit& toolkit, Logger& log, std::function<void()> restore_dns, AppState& state,
           Settings settings)
    : toolkit_(toolkit),
      log_(log),
      restore_dns_(std::move(restore_dns)),
      state_(state),
      settings_(std::move(settings)) {}

void Tray::build(gui::IconPtr icon) {
  icon_ = std::move(icon);
  build_window();
  build_notify_icon();
}

void Tray::build_window() {
  auto window = toolkit_.new_main_window();
  if (!window) log_.fatalf("failed to new main windows: {}", window.error());
  window_ = *window;

  // The window is never shown: failures of its dressing do not matter.
  (void)window_->set_title(app_title);
  (void)window_->set_layout({.direction = gui::BoxLayout::Direction::horizontal,
                             .margins = 9,
                             .spacing = 6});
  (void)window_->set_size({0, 0});
  const Point at = window_position(toolkit_.screen_size(), window_->size(), window_->dpi());
  (void)window_->set_x(at.x);
  (void)window_->set_y(at.y);
  // Every bit but WS_DISABLED goes: no caption, no frame, no system menu.
  (void)window_->set_style(window_->style() & gui::ws_disabled);
  (void)window_->set_icon(icon_);

  if (auto image = window_->add_image_view()) {
    (void)(*image)->set_margin(25);
    (void)(*image)->set_alignment(gui::Alignment::near_near);
    (void)(*image)->set_size({50, 50});
    (void)(*image)->set_image(icon_);
  }
  auto font = toolkit_.new_font("微软雅黑", 10, gui::FontStyle::regular);
  if (auto label = window_->add_link_label()) {
    if (font) (void)(*label)->set_font(*font);
    (void)(*label)->set_text(info_window_text());
  }
  window_->set_visible(false);
}

void Tray::build_notify_icon() {
  auto notify = toolkit_.new_notify_icon(*window_);
  if (!notify) log_.fatalf("create the notify icon failed: {}", notify.error());
  notify_ = *notify;
  if (Error e = notify_->set_icon(icon_)) log_.fatalf("failed to set the icon:{}", e);
  if (Error e = notify_->set_tooltip("单击右键菜单可选择退出 ...")) {
    log_.fatalf("set tool tips failed: {}", e);
  }
  notify_->on_mouse_down([this](gui::MouseButton b) { on_mouse_down(b); });

  struct Entry {
    std::string_view text;
    void (Tray::*handler)();
    std::string_view text_failed;    // fatal record when the text cannot be set
    std::string_view append_failed;  // ... when the action cannot join the menu
  };
  static constexpr std::array<Entry, 3> entries = {{
      {"退出...", &Tray::on_exit, "put an exit action into the context menu failed: {}",
       "exit failed: {}"},
      {"配置...", &Tray::on_configure, "put a config action into the context menu failed: {}",
       "config failed: {}"},
      {"关于...", &Tray::on_about, "put an about action into the context menu failed: {}",
       "about failed: {}"},
  }};
  for (const auto& entry : entries) {
    auto action = notify_->new_action();
    if (!action) log_.fatalf(fmt::runtime(entry.text_failed), action.error());
    if (Error e = (*action)->set_text(entry.text)) log_.fatalf(fmt::runtime(entry.text_failed), e);
    (*action)->on_triggered([this, handler = entry.handler] { (this->*handler)(); });
    if (Error e = notify_->append_action(*action)) {
      log_.fatalf(fmt::runtime(entry.append_failed), e);
    }
  }

  if (Error e = notify_->set_visible(true)) log_.fatalf("set the icon visible failed: {}", e);
  if (Error e = notify_->show_balloon(gui::BalloonIcon::info, nullptr, "通知",
                                      "Zelvan DoH服务器连接中 ...\n")) {
    log_.fatalf("show zelvan info failed: {}", e);
  }
}

void Tray::on_mouse_down(gui::MouseButton button) {
  log_.infof("MouseButton : {}, (LeftButton is {})", static_cast<int>(button),
             static_cast<int>(gui::MouseButton::left));
  if (button != gui::MouseButton::left) return;
  const std::string url = state_.config ? local_url(*state_.config) : std::string();
  if (Error e = notify_->show_balloon(gui::BalloonIcon::custom, icon_, "Zelvan DoH 客户端已连接",
                                      fmt::format("{}\n\n\n", url))) {
    log_.fatalf("show tips failed when mousedown: {}", e);
  }
}

void Tray::on_exit() {
  restore_dns_();
  toolkit_.exit(0);
}

void Tray::on_configure() {
  restore_dns_();
  configure_account_id(toolkit_, *window_, state_.identity.account_id, settings_.userid,
                       settings_.dialog);
}

void Tray::on_about() {
  restore_dns_();
  toolkit_.message_box(window_, app_title, info_box_text(), gui::mb_icon_information);
}

}  // namespace zelvan::app
