#pragma once
// The live picture of a watched bot's browser: the daemon pushes frames faster than a window may
// draw them, so only the newest one waits, and every frame that will not be drawn, or is no longer
// shown, goes to a release list that the drawing empties (it holds their decoded pictures).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbrand::computer {

// One picture: the JPEG's bytes and a hash of them, the picture's identity for the drawing.
struct Frame {
  std::string jpeg;
  std::uint64_t hash = 0;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Where the picture area lies in the window, in window pixels; written each time it is laid out.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

class Live {
 public:
  // Makes the decoded text the newest frame; a newest frame not drawn yet is released. Text that
  // is not canonical padded base64 is dropped without a message. The picture is not decoded here.
  void push(std::string_view base64);

  const std::optional<Frame>& newest() const noexcept { return newest_; }
  const std::optional<Frame>& shown() const noexcept { return shown_; }

  // For the drawing: the newest frame becomes the shown one, the one shown before is released.
  // False when no frame waits.
  bool show_newest();
  // Releases the newest and the shown frame, so the next opening starts with nothing.
  void drop();
  // The hashes of the frames released since the last call, oldest first.
  std::vector<std::uint64_t> take_released();
  // The newest frame could not be made into a picture: it is released and the shown one stays.
  void refuse_newest();

  // The picture area's bounds, for mapping the pointer onto the page.
  Bounds bounds;

 private:
  std::optional<Frame> newest_;
  std::optional<Frame> shown_;
  std::vector<std::uint64_t> released_;
};

}  // namespace orbrand::computer
