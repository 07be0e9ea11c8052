// Until the kit's message-box unit is on this branch the boxes are Qt's
// standard message boxes, with the same answers (button index, -1 when
// closed by other means).
#include "setup/wizard/dialogs.h"

#include <QMessageBox>
#include <QPushButton>

#include "core/util.h"

namespace nelvo::setup {

namespace {

class QtDialogs final : public SetupDialogs {
 public:
  int Ask(gui::Form* form, int /*kind*/, const WideString& message, const WideString& buttons,
          int /*modal_result*/) override {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirmation"),
                    gui::to_qstring(core::tutil::strip_tags(message)), QMessageBox::NoButton,
                    form != nullptr ? form->widget() : nullptr);
    std::vector<QAbstractButton*> made;
    const QStringList captions = gui::to_qstring(buttons).split(QLatin1Char(','));
    for (const QString& c : captions) made.push_back(box.addButton(c, QMessageBox::ActionRole));
    box.exec();
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (box.clickedButton() == made[i]) return static_cast<int>(i);
    }
    return -1;
  }
  void Error(gui::Form* form, const WideString& message) override {
    show(form, QMessageBox::Critical, u"Error", message);
  }
  void Warning(gui::Form* form, const WideString& message) override {
    show(form, QMessageBox::Warning, u"Warning", message);
  }

 private:
  static void show(gui::Form* form, QMessageBox::Icon icon, std::u16string_view title,
                   const WideString& message) {
    QMessageBox box(icon, gui::to_qstring(WideString(title)), gui::to_qstring(message), QMessageBox::Ok,
                    form != nullptr ? form->widget() : nullptr);
    box.exec();
  }
};

SetupDialogs* g_override = nullptr;

}  // namespace

SetupDialogs& Dialogs() {
  static QtDialogs kit;
  return g_override != nullptr ? *g_override : kit;
}

void SetDialogs(SetupDialogs* dialogs) { g_override = dialogs; }

}  // namespace nelvo::setup
