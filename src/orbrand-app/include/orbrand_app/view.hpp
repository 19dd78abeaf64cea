#pragma once
// The main window's view state, without any drawing: the daemon connection, which page fills the
// content area, and the open palette, designer and cases view. The window's adapter draws it and
// is told of every change that shows; the pages of later work keep their state here too.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orbrand_app/client.hpp"

namespace orbrand::view {

// The daemon connection.
enum class Link { Connecting, Connected, Failed, Lost };

// What fills the content area, in the order the window tests for it.
enum class Page { NewBot, Queue, Cases, Connecting, Welcome, Down };

class Orbrand {
 public:
  // `changed` runs after every change that shows.
  explicit Orbrand(std::function<void()> changed = {});

  Link link() const noexcept { return link_; }
  // The failed attempt's message, while the link is Failed.
  const std::string& failure() const noexcept { return failure_; }
  // The connection, while the link is Connected; every sender borrows it for one send.
  const std::shared_ptr<client::Client>& client() const noexcept { return client_; }

  void connecting();
  void connected(std::shared_ptr<client::Client> client);
  void connect_failed(std::string message);
  // Applies one message from the daemon; the end of the connection's reading loses the link.
  void receive(client::Incoming incoming);
  // How many messages the daemon's connections brought so far.
  std::uint64_t messages() const noexcept { return messages_; }

  Page page() const noexcept;
  bool queue_open() const noexcept { return queue_open_; }
  bool cases_open() const noexcept { return cases_open_; }
  bool new_bot_open() const noexcept { return new_bot_open_; }
  bool palette_open() const noexcept { return palette_open_; }
  // Grow each time the approval queue or the search field should take the keyboard focus.
  std::uint64_t queue_focus() const noexcept { return queue_focus_; }
  std::uint64_t search_focus() const noexcept { return search_focus_; }

  // The queue step: shows the approval queue, closes the cases view and the designer, and moves
  // the focus to the queue.
  void show_queue();
  void toggle_palette();
  // Opens the new-bot designer afresh and closes the cases view.
  void open_new_bot();
  // Opens the cases view in place of the queue and the designer.
  void open_cases();
  void focus_search();
  // Reveals the selected bot's last saved file, else its folder; nothing while none is selected.
  void open_folder();
  // Approves or rejects the oldest waiting proposal; nothing while none waits.
  void decide_first(bool approve);

 private:
  void notify() const {
    if (changed_) changed_();
  }

  std::function<void()> changed_;
  Link link_ = Link::Connecting;
  std::string failure_;
  std::shared_ptr<client::Client> client_;
  bool queue_open_ = false;
  bool cases_open_ = false;
  bool new_bot_open_ = false;
  bool palette_open_ = false;
  std::uint64_t queue_focus_ = 0;
  std::uint64_t search_focus_ = 0;
  std::uint64_t messages_ = 0;
};

}  // namespace orbrand::view
