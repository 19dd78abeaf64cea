#pragma once
// What the page scripts of a bot's browser return (snapshots, targets, form fields), the text a
// bot reads of a snapshot, and the screencast's pictures with the channel that carries them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbrand_browser {

// One screencast picture.
struct Frame {
  std::string jpeg;
  std::uint32_t width = 1280;
  std::uint32_t height = 800;
};

namespace detail {
struct FrameQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> frames;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end of an unbounded frame channel: sending never waits.
class FrameSender {
 public:
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) noexcept = default;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  // The receiver takes what is left, then learns the channel closed.
  ~FrameSender();

  // False when the receiving end is gone; the frame is then dropped.
  bool send(Frame frame);

 private:
  friend std::pair<FrameSender, class FrameReceiver> frame_channel();
  explicit FrameSender(std::shared_ptr<detail::FrameQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::FrameQueue> queue_;
};

class FrameReceiver {
 public:
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  // Drops what is queued; the sender's next send fails.
  ~FrameReceiver();

  // The next frame, waiting at most `limit`; nothing when none came or the channel is closed.
  std::optional<Frame> receive_for(std::chrono::milliseconds limit);
  // Frames waiting now.
  std::size_t waiting() const;

 private:
  friend std::pair<FrameSender, FrameReceiver> frame_channel();
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::FrameQueue> queue_;
};

std::pair<FrameSender, FrameReceiver> frame_channel();

// The page attribute that holds a listed element's ref; only the latest snapshot's refs exist.
inline constexpr const char* ref_attribute = "data-orbrand-ref";

// One visible interactive element of a snapshot.
struct Element {
  std::string ref;
  std::string tag;
  std::string role;
  std::string type;
  std::string name;
  std::optional<std::string> value;  // inputs, text areas and selects only
  std::optional<std::string> href;   // links only
  bool secret = false;
};

struct Snapshot {
  std::string url;
  std::string title;
  std::vector<Element> elements;
  std::string text;

  // The view the bot reads: title, address, one line per element, then the text.
  std::string render() const;
};

// The element a click would hit, with the facts that decide whether it needs the user.
struct Target {
  double x = 0;
  double y = 0;
  std::string tag;
  std::string type;
  std::string text;
  bool submits = false;
  std::optional<std::string> form_action;
  std::optional<std::string> form_method;
  bool secret = false;
  std::optional<std::string> href;
  bool opaque = false;
  bool money = false;
};

struct FormField {
  std::string label;
  std::string value;
  bool secret = false;
};

// The page scripts, as sent to the page.
namespace scripts {
extern const char* const snapshot;
extern const char* const describe;
extern const char* const ref_finder;
extern const char* const point_finder;
extern const char* const form_fields;
extern const char* const page_text;
extern const char* const fill;
extern const char* const focused_secret;
}  // namespace scripts

}  // namespace orbrand_browser
