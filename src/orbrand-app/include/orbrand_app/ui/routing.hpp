#pragma once
// The one main window at a time and the operations that route work to it: open it, bring it
// forward (on the approval queue when asked), and run a step on its view. Start-up, the app-wide
// actions and the URLs handed to the app reach the main window only through these.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <functional>
#include <optional>

#include "base/result.hpp"
#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

// The recorded main window: unset until the first successful open, replaced by every later one,
// never cleared. The view is held weakly: a closed window's view is not kept alive by it.
struct MainWindow {
  QPointer<QQuickWindow> window;
  QPointer<ViewModel> view;
};

class Router : public QObject {
  Q_OBJECT

 public:
  // Makes a new main window around a new view (shown, or an error whose text says why not).
  using Opener = std::function<base::Result<MainWindow>()>;
  // A step run on the main view inside its window.
  using Step = std::function<void(ViewModel& view, QQuickWindow& window)>;

  explicit Router(Opener opener, QObject* parent = nullptr);

  const std::optional<MainWindow>& main_window() const noexcept { return main_window_; }

  // Opens a new main window and records it; a failure is logged and the record kept.
  void open_main_window();
  // Brings the recorded window to the front and, with `queue`, runs the queue step on its view.
  // True when a window is recorded and still exists.
  bool bring_forward(bool queue);
  // Runs the step on the main view after the current dispatch has finished. Opens a main window
  // first when none is recorded or the recorded one is gone.
  void in_main_window(Step step);
  // Runs the step at once on the recorded window's view; nothing when either is gone.
  void in_main_window_now(const Step& step);
  // The routing sequence of the URLs and the menu-bar item: activate the app, bring the main
  // window forward, and open a new one when there is none.
  void route(bool queue);

 private:
  Opener opener_;
  std::optional<MainWindow> main_window_;
};

}  // namespace orbrand
