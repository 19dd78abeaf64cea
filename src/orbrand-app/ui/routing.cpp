/*
 * Keeps one main window and brings it to the front, opening it through opener_ when there is none.
 * route does this at once, while in_main_window does it from the event loop and then runs a step
 * on the view. A failed opening is only logged, so the window is checked again afterwards.
 */
#include "orbrand_app/ui/routing.hpp"

#include <QTimer>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand {
namespace {

void activate(QQuickWindow& window) {
  window.show();
  window.raise();
  window.requestActivate();
}

}  // namespace

Router::Router(Opener opener, QObject* parent) : QObject(parent), opener_(std::move(opener)) {}

void Router::open_main_window() {
  auto opened = opener_();
  if (!opened.ok()) {
    log::target("orbrand")->error("opening the window: {}", opened.error().to_string());
    return;
  }
  main_window_ = std::move(opened).value();
}

// Returns false when there is no window, which makes route open one and call this again, so that a
// new window shows the queue too.
bool Router::bring_forward(bool queue) {
  if (!main_window_ || !main_window_->window) return false;
  activate(*main_window_->window);
  if (queue && main_window_->view) main_window_->view->showQueue();
  return true;
}

void Router::in_main_window(Step step) {
  // Deferred: never inside the dispatch of the key or action that asked for it.
  QTimer::singleShot(0, this, [this, step = std::move(step)] {
    if (!main_window_ || !main_window_->window) {
      open_main_window();
      if (!main_window_ || !main_window_->window) return;
    }
    in_main_window_now(step);
  });
}

void Router::in_main_window_now(const Step& step) {
  if (!main_window_ || !main_window_->window) return;
  QQuickWindow& window = *main_window_->window;
  activate(window);
  if (!main_window_->view) return;
  step(*main_window_->view, window);
}

void Router::route(bool queue) {
  if (bring_forward(queue)) return;
  open_main_window();
  bring_forward(queue);
}

}  // namespace orbrand
