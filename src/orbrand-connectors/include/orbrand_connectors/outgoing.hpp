#pragma once
// Outgoing attachments: the one road by which a bot's files leave. A mail tool's `attachments`
// argument names files or folders in the bot's own folder; each is resolved strictly inside it,
// pinned by name, size and SHA-256 into the proposal before the user is asked, shown on the card,
// and checked again when the mail is sent. Every mail connector uses these the same way:
// `refuse_attachments` from its `refuse`, `prepare_attachments` from its `prepare`,
// `attachment_lines` from its `describe` and `outgoing` when it builds the message.
//
// Files are reached component by component from a descriptor on the bot's folder without
// following links, and size, hash and content come from the descriptor that was opened, so a
// link swapped in after a path was checked cannot bring in a file from outside. Nothing here
// keeps state; nothing throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"

namespace orbrand_connectors {

// Files in one mail, at most.
inline constexpr std::size_t attachments_most_files = 100;
// Bytes of file content in one mail, at most (25 MB).
inline constexpr std::uint64_t attachments_most_bytes = 26'214'400;

// One pinned file, as the proposal's `attachments` argument stores it.
struct Attached {
  std::string name;  // its place in the bot's folder, "/" between folders
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  friend bool operator==(const Attached&, const Attached&) = default;
};

// A resolved file: what is pinned of it and where it lies.
struct AttachedFile {
  Attached attached;
  std::filesystem::path path;  // canonical

  friend bool operator==(const AttachedFile&, const AttachedFile&) = default;
};

// One file as it leaves, read at send time.
struct Outgoing {
  std::string name;  // the file's own name, the last part of its place
  std::string mime;
  std::string data;
  std::filesystem::path path;

  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// What tests put between the check of a path and its opening.
struct ResolveSeam {
  std::function<void(const std::filesystem::path& checked)> before_open;
};

// The entries of the `attachments` argument exactly as written, in order: a string, the strings
// of an array, or the `name` of each pinned object. Other elements are skipped.
std::vector<std::string> attachment_entries(const base::json::Value& args);

// The files the entries name inside the folder, in the order taken, or the error for the bot.
base::Result<std::vector<AttachedFile>> attached_files(const std::filesystem::path& folder,
                                                       const base::json::Value& args,
                                                       const ResolveSeam& seam = ResolveSeam());

// Why the call may be neither run nor proposed because of its attachments; none when they are
// fine or absent.
std::optional<std::string> refuse_attachments(const std::optional<std::filesystem::path>& folder,
                                              const base::json::Value& args);

// The arguments with `attachments` replaced by the pinned files, when they resolve; otherwise an
// unchanged copy.
base::json::Value prepare_attachments(const std::optional<std::filesystem::path>& folder,
                                      const base::json::Value& args);

// The card's attachment lines: each pinned file with its size ("1 KB", "2.5 MB"), or the entries
// as written when nothing was pinned.
std::vector<std::string> attachment_lines(const base::json::Value& args);

// The line a read tool appends to a message it shows: empty for no names.
std::string attachments_line(const std::vector<std::string>& names);

// The JSON Schema of the `attachments` argument.
base::json::Value attachments_schema();

// The files to put in the message at send time, checked against what was pinned; an error when
// anything changed, appeared or went, and nothing may be sent then.
base::Result<std::vector<Outgoing>> outgoing(const std::optional<std::filesystem::path>& folder,
                                             const base::json::Value& args,
                                             const ResolveSeam& seam = ResolveSeam());

}  // namespace orbrand_connectors

template <>
inline constexpr auto base::json::describe<orbrand_connectors::Attached> = base::json::record(
    "Attached",
    base::json::field("name", &orbrand_connectors::Attached::name),
    base::json::field("size", &orbrand_connectors::Attached::size),
    base::json::field("sha256", &orbrand_connectors::Attached::sha256));
