// LocalKeyFilter: hands the key events that Qt delivers to our own windows
// to the local key monitors, by their X keycode, and swallows the ones a
// local monitor swallowed (a hotkey field that is recording, say).
//
// Threading: GUI thread only (it is an application event filter).
#pragma once

#include <QObject>
#include <functional>

namespace hb::app::qt {

class LocalKeyFilter final : public QObject {
 public:
  // Returns true when the key was swallowed.
  using Deliver = std::function<bool(unsigned xKeycode, bool press, bool autoRepeat)>;
  explicit LocalKeyFilter(Deliver deliver) : deliver_(std::move(deliver)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Deliver deliver_;
};

}  // namespace hb::app::qt
