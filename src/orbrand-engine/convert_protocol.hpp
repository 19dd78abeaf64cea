#pragma once
// What the daemon and orbrand-convert, the helper that makes the documents tools' documents, say
// to each other: the helper's arguments and its exit statuses.
//
//   orbrand-convert KIND NAME --parent=PID --memory=BYTES --seconds=S --file-size=BYTES [--total=T]...
//
// KIND is docx, odt, rtf or xlsx; the text to convert is all of standard input; the document is
// created as NAME in the folder open at descriptor 3; `--total` names a column to sum (xlsx).
//
//   orbrand-convert read NAME --heading=TEXT --parent=… (the same bounds)
//
// reads the file on standard input as the attachment reader does for a file of that name, and
// writes the text it finds (after the heading) on standard output; nothing for a picture.

#include <string_view>

namespace orbrand_engine::documents::convert_protocol {

inline constexpr std::string_view program_name = "orbrand-convert";
inline constexpr int folder_fd = 3;

// Exit statuses. A conversion's own failure writes its text on standard output.
inline constexpr int made = 0;
inline constexpr int refused = 1;        // the conversion failed; its text is on standard output
inline constexpr int out_of_memory = 3;  // an allocation failed at the memory bound
inline constexpr int misused = 4;        // arguments or set-up the helper could not take

inline constexpr std::string_view parent_option = "--parent=";
inline constexpr std::string_view memory_option = "--memory=";
inline constexpr std::string_view seconds_option = "--seconds=";
inline constexpr std::string_view file_size_option = "--file-size=";
inline constexpr std::string_view total_option = "--total=";
inline constexpr std::string_view heading_option = "--heading=";
inline constexpr std::string_view read_kind = "read";

}  // namespace orbrand_engine::documents::convert_protocol
