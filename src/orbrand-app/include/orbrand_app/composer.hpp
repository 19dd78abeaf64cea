#pragma once
// The composer of the main window, without any drawing: sending what it holds, attaching dropped
// and pasted files (pasted pictures become files first), the outgoing chips, showing the selected
// bot's latest saved file or its folder, and dictation through the speech helper. Operations of
// the main view; all run on the UI thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "orbrand_app/listen.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand::view::composer {

inline constexpr std::size_t max_files = 5;

// Whether two paths name the same file by their components ("/a//b/./c" is "/a/b/c").
bool same_path(std::string_view a, std::string_view b);

// One outgoing chip: the file's name (its last component, bytes that are not UTF-8 replaced) and
// whether a thumbnail of it is drawn (jpg, jpeg, png, gif, tif and tiff names in any case).
struct Chip {
  std::string name;
  std::string path;
  bool thumbnail = false;
};
Chip outgoing_chip(std::string_view path);
std::vector<Chip> outgoing(const State& state);

// Sends the text and the files to the selected bot while connected, unless both are empty; the
// text is sent as typed.
void submit(Orbrand& view);
// Attaches files: unreadable ones and paths that are not UTF-8 get a notice, an attached one is
// skipped, the sixth ends the batch with the limit's notice.
void add_files(Orbrand& view, const std::vector<std::string>& paths);
// Takes the chip at `index` off, when that index still exists.
void remove_file(Orbrand& view, std::size_t index);
// The composer's text as the user typed it.
void text_changed(Orbrand& view, std::string text);

// The local paths of a `text/uri-list`: its file URIs (host empty or "localhost"), percent
// escapes decoded to the bytes they stand for; comments and other schemes are passed over.
std::vector<std::string> paths_from_uri_list(std::string_view list);

// What a clipboard holds, entry by entry.
struct ClipText {
  std::string text;
};
struct ClipPicture {
  std::string media_type;  // "image/png", "image/webp", …
  std::string bytes;
};
struct ClipFiles {
  std::vector<std::string> paths;
};
using ClipEntry = std::variant<ClipText, ClipPicture, ClipFiles>;

// Where pasted pictures go: "orbrand-<uid>" inside the system's temporary folder.
struct PasteSetup {
  std::filesystem::path temporary_folder;
};

// The paste hook: true when the composer took the paste over, false when the text input pastes
// the text as usual.
bool paste(Orbrand& view, const std::vector<ClipEntry>& clipboard, const PasteSetup& setup);

// The file extension of a picture of that media type whose bytes really are of that kind ("png",
// "jpg", "gif", "tiff"); nothing for any other.
std::optional<std::string_view> picture_extension(std::string_view media_type, std::string_view bytes);

// Writes a pasted picture as "<stem>.<extension>" (" 2", " 3", … before the extension when that
// name is taken) in the user's own folder "orbrand-<uid>" of `temporary_folder`: the folder mode
// 0700 and refused when it is not the user's, the file created exclusively with mode 0600.
base::Result<std::filesystem::path> save_picture(const std::filesystem::path& temporary_folder, std::string_view stem,
                                                 std::string_view extension, std::string_view bytes);

// The bot's folder under `folders` (the view's `open_folder` opens it): its name: its name made safe as one file name.
std::filesystem::path bot_folder(const std::filesystem::path& folders, std::string_view bot_name);

// Dictation: the running helper and the composer's text when it began.
struct Dictation {
  std::unique_ptr<listen::Listening> listening;
  std::string base;
};

// The base text, one space and the heard text (trailing white space of the base and both ends of
// the heard text dropped; no space when either is empty).
std::string joined(std::string_view base, std::string_view heard);

// How a dictation starts its helper; the app's own by default.
using StartHelper = std::function<base::Result<std::unique_ptr<listen::Listening>>(std::function<void()> wake)>;

// The microphone button: starts dictation, or asks the running one to finish. `wake` runs on the
// helper's reader thread whenever `take_heard` has something to do; it only hands the news on.
void toggle_listen(Orbrand& view, std::function<void()> wake, const StartHelper& start = {});
// Applies what the helper said since the last call. True when the composer should take the
// keyboard focus (the dictation ended with a Final or Error line).
bool take_heard(Orbrand& view);
// Whether a dictation runs.
bool listening(const State& state);

}  // namespace orbrand::view::composer
