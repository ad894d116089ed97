#include "zelvan-doh-main/app/dialog.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "zelvan-doh-main/app/identity.hpp"
#include "zelvan-doh-main/app/replace_file.hpp"

namespace zelvan::app {
namespace gui = platform::gui;

void MyDialogWindow::acceptCliked(MyDialogData& data, std::string& account_id) const {
  data.msg = edit->text();
  account_id = data.msg;
  dlg->close(gui::dialog_ok);
}

Result<int> RunMyDialog(gui::Toolkit& toolkit, gui::Window* owner, MyDialogData& data,
                        std::string& account_id, const DialogSettings& settings) {
  auto icon = toolkit.icon_from_bitmap_file(settings.icon, 96);
  if (!icon) return fail(icon.error());
  auto dlg = toolkit.new_dialog(owner);
  if (!dlg) return fail(dlg.error());

  MyDialogWindow w;
  w.dlg = dlg->get();
  if (Error e = w.dlg->set_title(fmt::format("{} - 配置", app_title))) return fail(e);
  if (Error e = w.dlg->set_icon(*icon)) return fail(e);
  if (Error e = w.dlg->set_min_size({300, 100})) return fail(e);
  if (Error e = w.dlg->set_layout({.direction = gui::BoxLayout::Direction::vertical,
                                   .alignment = gui::Alignment::center_center})) {
    return fail(e);
  }
  const gui::BoxLayout row{.direction = gui::BoxLayout::Direction::horizontal};

  auto id_row = w.dlg->add_group(row);
  if (!id_row) return fail(id_row.error());
  if (auto l = (*id_row)->add_label("授权ID:"); !l) return fail(l.error());
  auto edit = (*id_row)->add_line_edit(account_id);
  if (!edit) return fail(edit.error());
  w.edit = *edit;

  auto note_row = w.dlg->add_group(row);
  if (!note_row) return fail(note_row.error());
  const std::string note = fmt::format(
      "已订阅公共解析服务专业版的用户，请填写自己的授权ID以获得定制解析；\n"
      "留空则按{}的默认方式解析。\n"
      "修改完成后需要手动重启生效。",
      settings.doh_domain);
  if (auto l = (*note_row)->add_label(note); !l) return fail(l.error());

  auto button_row = w.dlg->add_group(row);
  if (!button_row) return fail(button_row.error());
  auto ok = (*button_row)->add_push_button("OK");
  if (!ok) return fail(ok.error());
  w.acceptPB = *ok;
  auto cancel = (*button_row)->add_push_button("Cancel");
  if (!cancel) return fail(cancel.error());
  w.cancelPB = *cancel;

  w.acceptPB->on_clicked([&w, &data, &account_id] { w.acceptCliked(data, account_id); });
  w.cancelPB->on_clicked([&w] { w.dlg->close(gui::dialog_cancel); });
  w.dlg->set_default_button(w.acceptPB);
  w.dlg->set_cancel_button(w.cancelPB);
  return w.dlg->run();
}

void configure_account_id(gui::Toolkit& toolkit, gui::MainWindow& main, std::string& account_id,
                          const std::filesystem::path& userid_path,
                          const DialogSettings& settings) {
  for (;;) {
    MyDialogData data;
    auto result = RunMyDialog(toolkit, &main, data, account_id, settings);
    if (!result) {
      fmt::print(stdout, "{}\n", result.error());
      std::fflush(stdout);
      return;
    }
    // Closing the dialog brought the hidden main window back; it is never meant to show.
    main.set_visible(false);
    if (*result != gui::dialog_ok) return;
    if (data.msg.empty() || valid_account_id(data.msg)) {
      account_id = data.msg;
      // Replaced whole or not at all: the ID saved before is never lost to a half-written file.
      replace_file(userid_path, data.msg);
      return;
    }
    toolkit.message_box(&main, app_title, "无效的ID(有非法字符或者长度小于4,或者长度大于12)",
                        gui::mb_icon_information);
  }
}

}  // namespace zelvan::app
