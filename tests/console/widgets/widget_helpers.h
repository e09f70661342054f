// Helpers for driving the console's widgets: recording stand-ins for the
// message boxes and the browser, finding controls by id, and acting inside a
// modal dialog while its own event loop runs.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "server/console/qt/console_services.h"

namespace voxal::console {

class RecordingPresenter : public MessagePresenter {
 public:
  void show(QWidget*, const QString& text, MessageIcon) override { messages.push_back(text.toStdString()); }
  bool ask_yes_no(QWidget*, const QString& text) override {
    ++questions;
    last_question = text.toStdString();
    return answer_yes;
  }
  void popup(QWidget*, const QString& text) override { popups.push_back(text.toStdString()); }
  std::vector<std::string> messages;
  std::vector<std::string> popups;
  int questions = 0;
  std::string last_question;
  bool answer_yes = true;
};

class RecordingOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override {
    urls.push_back(url.toString());
    return succeed;
  }
  std::vector<QString> urls;
  bool succeed = true;
};

template <class Widget>
Widget* child(const QWidget* parent, int id) {
  Widget* found = parent->findChild<Widget*>(QString("c%1").arg(id));
  EXPECT_NE(found, nullptr) << "control " << id;
  return found;
}

inline void close_dialog(QWidget* dialog) {
  if (auto* as_dialog = qobject_cast<QDialog*>(dialog)) as_dialog->done(QDialog::Accepted);
}

// Calls open() (which runs a modal dialog) and act(dialog) once that dialog
// is up, inside its event loop; act must end the dialog. A watchdog ends a
// dialog that act left open, so a failing test cannot hang.
inline void run_with_modal(const std::function<void()>& open, const std::function<void(QWidget*)>& act) {
  QWidget* before = QApplication::activeModalWidget();
  bool acted = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&]() {
    QWidget* modal = QApplication::activeModalWidget();
    if (acted || modal == nullptr || modal == before || !modal->isVisible()) return;
    acted = true;
    poll.stop();
    QPointer<QWidget> watched(modal);
    QTimer::singleShot(20000, modal, [watched]() {
      if (watched) close_dialog(watched);
    });
    act(modal);
  });
  poll.start();
  open();
  poll.stop();
  EXPECT_TRUE(acted) << "no modal dialog appeared";
}

}  // namespace voxal::console
