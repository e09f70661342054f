// What a dialog action decided: close with OK or Cancel, or stay open with a
// message (a string id or a formatted text) and a control to focus. The
// widgets only carry it out.
#pragma once

#include <string>

#include "server/console/logic/strings.h"

namespace voxal::console {

enum class DialogEnd { kStayOpen, kOk, kCancel };
enum class MessageIcon { kNone, kInformation, kWarning };

struct Outcome {
  DialogEnd end = DialogEnd::kStayOpen;
  int message_id = 0;        // string id, 0 when message_text is used or there is none
  std::string message_text;  // a formatted message
  MessageIcon icon = MessageIcon::kNone;
  int focus = 0;  // control id to focus when the dialog stays open

  static Outcome ok() { return {DialogEnd::kOk, 0, {}, MessageIcon::kNone, 0}; }
  static Outcome cancel() { return {DialogEnd::kCancel, 0, {}, MessageIcon::kNone, 0}; }
  static Outcome stay() { return {}; }
  static Outcome message(int id, int focus_control = 0, MessageIcon icon = MessageIcon::kNone) {
    return {DialogEnd::kStayOpen, id, {}, icon, focus_control};
  }
  static Outcome text(std::string text, int focus_control = 0, MessageIcon icon = MessageIcon::kWarning) {
    return {DialogEnd::kStayOpen, 0, std::move(text), icon, focus_control};
  }
  // The same message, then the dialog ends.
  Outcome then(DialogEnd how) const {
    Outcome copy = *this;
    copy.end = how;
    return copy;
  }
  bool has_message() const { return message_id != 0 || !message_text.empty(); }
  std::string message_string() const { return message_id != 0 ? string_text(message_id) : message_text; }
};

}  // namespace voxal::console
