#pragma once
// Handing addresses, files and folders to the desktop: URLs, files and folders open through
// xdg-open, and "reveal" asks the file manager to show an item (the FileManager1 interface on the
// session bus), else opens its folder. The texts come from the daemon, so only http and https
// URLs and absolute paths are handed on: xdg-open runs whatever handler a scheme has, and a
// leading "-" would read as an option. Everything runs on the opener's own thread, which also
// reaps the children; nothing here waits on the caller's thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orbrand::opener {

// An http or https URL (scheme in any case) with something after "//".
bool openable_url(std::string_view url) noexcept;
// An absolute path.
bool openable_path(const std::filesystem::path& path) noexcept;

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

struct Config {
  // Started with one argument, the URL or path; its status is logged when it is not 0.
  std::filesystem::path program = "/usr/bin/xdg-open";
  // Asks the file manager to show one item, given as a file URI; runs on the opener's thread and
  // may block there. A failure (or none given) opens the item's folder instead.
  std::function<base::Result<void>(const std::string& uri)> show_item = {};
};

class Opener {
 public:
  explicit Opener(Config config = {});
  // Waits up to a second for the children still running, then leaves them.
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  void open_url(std::string url);
  void open_path(std::filesystem::path path);
  void reveal(std::filesystem::path path);

  // Whether, within the limit, every request was carried out and every child reaped.
  bool idle_within(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The app's opener, which the app sets up at start; later parts reach it here. Each call runs on
// the one set, and is dropped with a warning while none is.
void set_shared(Opener* opener) noexcept;
void open_url(std::string url);
void open_path(std::filesystem::path path);
void reveal(std::filesystem::path path);

}  // namespace orbrand::opener
