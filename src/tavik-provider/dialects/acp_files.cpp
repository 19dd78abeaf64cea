// The agent's file requests. The client runs inside the daemon, with all of the user's rights, so
// a path is resolved through the file system (".." and symbolic links followed) and must end up
// inside the working folder. The file is then reached from a handle on that folder, never
// following a link, so a link put in place after the check cannot redirect a read or a write (a
// write replaces the link itself).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acp_json.hpp"
#include "base/beneath.hpp"
#include "base/replace_file.hpp"
#include "base/utf8.hpp"
#include "acp_state.hpp"

namespace tavik_provider::acp {

using detail::member;
using detail::string_of;
using detail::unsigned_of;
namespace fs = std::filesystem;

namespace {

constexpr int method_not_found = -32601;
constexpr int file_error = -32002;
constexpr int plan_mode_error = -32003;

// A failure to serve the file: the text after "{path}: ".
struct Refusal {
  std::string reason;
};

Refusal system_refusal(int code) { return {std::strerror(code)}; }

// The folder that holds the file, as an open handle, and the file's name in it.
struct Located {
  base::Folder folder;
  std::string name;
};

// Resolves `target` (the working folder joined with the agent's path) and opens the folder that
// holds it, making the missing folders on the way when `create` is set. Nothing is touched
// before the resolved path is known to lie inside the working folder. The working folder itself
// may be the agent's to change: it is opened once, as no link, and everything after is reached
// from it, none of it through a link.
std::variant<Located, Refusal> locate(const fs::path& cwd, const fs::path& target, bool create) {
  auto root = base::Folder::open(cwd.empty() ? fs::path(".") : cwd, base::Folder::Last::NoLink);
  if (!root) return Refusal{root.error().message()};
  const auto where = root->location();
  if (!where) return Refusal{where.error().message()};
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return Refusal{ec.message()};
  const fs::path relative = resolved.lexically_relative(*where);
  if (relative.empty() || *relative.begin() == "..") return Refusal{"outside the working folder"};

  const fs::path holder = relative.parent_path();
  auto folder = create ? root->make(holder) : root->folder(holder);
  if (!folder) return Refusal{folder.error().message()};
  return Located{std::move(folder).value(), relative.filename().native()};
}

std::variant<std::string, Refusal> read_all(const Located& file) {
  auto fd = file.folder.open(file.name, O_RDONLY);
  if (!fd) return Refusal{fd.error().message()};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_refusal(errno);
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!base::utf8::is_valid(text)) return Refusal{"stream did not contain valid UTF-8"};
  return text;
}

// The file replaced whole (or made): a reader, or a kill at any moment, finds the old content or
// the new, never the old cut short. A file replaced keeps its permission bits.
std::optional<Refusal> write_all(const Located& file, std::string_view content) {
  // A link at the name is refused, as opening it would be; one put there after this is replaced
  // itself, never followed.
  struct stat status {};
  if (::fstatat(file.folder.fd(), file.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
    return system_refusal(ELOOP);
  base::ReplaceOptions options;
  options.keep_mode = true;
  if (auto written = base::replace_file(file.folder, file.name, content, options); !written)
    return Refusal{written.error().message()};
  return std::nullopt;
}

// Lines `line` (1-based; 0 counts as 1) onwards, at most `limit` of them, joined by line feeds.
// A carriage return before a line feed is not part of the line; a final line feed ends the last
// line rather than starting an empty one.
std::string select_lines(std::string_view text, std::uint64_t line, std::optional<std::uint64_t> limit) {
  const std::uint64_t skip = line == 0 ? 0 : line - 1;
  std::string out;
  std::uint64_t index = 0, kept = 0;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view piece = text.substr(0, lf);
    if (lf != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (index++ < skip) continue;
    if (limit && kept == *limit) break;
    if (kept++ > 0) out += '\n';
    out += piece;
  }
  return out;
}

fs::path file_of(const LockedState& locked, const Json& params) {
  const State& state = *locked;
  const auto* path = string_of(member(params, "path"));
  return state.cwd / fs::path(path ? *path : std::string());
}

}  // namespace

Json read_text_file(const LockedState& locked, const Json& id, const Json& params) {
  const State& state = *locked;
  if (!state.file_access) return error_frame(id, method_not_found, "fs/read_text_file is not offered");
  const fs::path file = file_of(locked, params);
  auto refused = [&](const Refusal& refusal) { return error_frame(id, file_error, file.string() + ": " + refusal.reason); };

  auto located = locate(state.cwd, file, false);
  if (auto* refusal = std::get_if<Refusal>(&located)) return refused(*refusal);
  auto read = read_all(std::get<Located>(located));
  if (auto* refusal = std::get_if<Refusal>(&read)) return refused(*refusal);
  std::string& text = std::get<std::string>(read);

  const auto line = unsigned_of(member(params, "line"));
  const auto limit = unsigned_of(member(params, "limit"));
  Json result = Json::object();
  if (!limit && line.value_or(0) <= 1) {
    result["content"] = std::move(text);
  } else {
    result["content"] = select_lines(text, line.value_or(0), limit);
  }
  return result_frame(id, std::move(result));
}

Json write_text_file(const LockedState& locked, const Json& id, const Json& params) {
  const State& state = *locked;
  if (!state.file_access) return error_frame(id, method_not_found, "fs/write_text_file is not offered");
  const fs::path file = file_of(locked, params);
  if (state.mode == PermissionMode::Plan)
    return error_frame(id, plan_mode_error, file.string() + ": the thread is in plan mode, which doesn't change files");
  auto refused = [&](const Refusal& refusal) { return error_frame(id, file_error, file.string() + ": " + refusal.reason); };

  auto located = locate(state.cwd, file, true);
  if (auto* refusal = std::get_if<Refusal>(&located)) return refused(*refusal);
  const auto* content = string_of(member(params, "content"));
  if (auto refusal = write_all(std::get<Located>(located), content ? *content : std::string_view()))
    return refused(*refusal);
  return result_frame(id, nullptr);
}

}  // namespace tavik_provider::acp
