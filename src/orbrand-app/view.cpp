#include "orbrand_app/view.hpp"

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"

namespace orbrand::view {

Orbrand::Orbrand(std::function<void()> changed) : changed_(std::move(changed)) {}

void Orbrand::connecting() {
  link_ = Link::Connecting;
  failure_.clear();
  client_.reset();
  notify();
}

void Orbrand::connected(std::shared_ptr<client::Client> client) {
  link_ = Link::Connected;
  failure_.clear();
  client_ = std::move(client);
  notify();
}

void Orbrand::connect_failed(std::string message) {
  link_ = Link::Failed;
  failure_ = std::move(message);
  client_.reset();
  notify();
}

Page Orbrand::page() const noexcept {
  if (new_bot_open_) return Page::NewBot;
  if (queue_open_) return Page::Queue;
  // Before the link: the cases view stays up while the daemon is unreachable.
  if (cases_open_) return Page::Cases;
  switch (link_) {
    case Link::Connecting: return Page::Connecting;
    case Link::Connected: return Page::Welcome;
    case Link::Failed:
    case Link::Lost: return Page::Down;
  }
  return Page::Down;
}

void Orbrand::show_queue() {
  queue_open_ = true;
  cases_open_ = false;
  new_bot_open_ = false;
  ++queue_focus_;
  notify();
}

void Orbrand::toggle_palette() {
  palette_open_ = !palette_open_;
  notify();
}

void Orbrand::open_new_bot() {
  new_bot_open_ = true;
  cases_open_ = false;
  notify();
}

void Orbrand::open_cases() {
  cases_open_ = true;
  queue_open_ = false;
  new_bot_open_ = false;
  notify();
}

void Orbrand::focus_search() {
  ++search_focus_;
  notify();
}

void Orbrand::open_folder() {
  // No bot can be selected before the bot list is shown.
  log::target("orbrand::view")->debug("show the folder: no bot selected");
}

void Orbrand::decide_first(bool approve) {
  log::target("orbrand::view")->debug("{} the oldest proposal: nothing waits", approve ? "approve" : "reject");
}

}  // namespace orbrand::view
