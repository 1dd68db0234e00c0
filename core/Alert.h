// Alerts: the platform seam for modal questions and notices. The GTK
// implementation lives in app/; tests stand in a recording presenter.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvel::core {

struct Alert {
  std::string message;               // the bold first line
  std::string informative;           // may be empty
  std::vector<std::string> buttons;  // first is the default; empty means one "OK"
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Brings the application to the front and shows the alert, attached to the
  // main window when there is one. done(index) runs once on the main thread
  // with the chosen button's index, or -1 when the alert was closed otherwise.
  virtual void present(const Alert& alert, std::function<void(int)> done) = 0;
};

}  // namespace quorvel::core
