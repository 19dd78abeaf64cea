// A Confinement as bubblewrap's arguments, and the launcher of one launch.

#include "orbrand_sandbox/seatbelt.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "detail.hpp"

namespace orbrand_sandbox::seatbelt {

namespace {

enum class Kind { Hidden, Writable, Revealed };  // the order of entries at equal depth

struct Entry {
  std::string path;  // real path, or as stored when it has none
  Kind kind;
  bool folder;
  std::size_t depth;
};

std::size_t depth_of(const std::string& path) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++depth;
  return depth;
}

// Whether `inner` is `outer` itself (when `or_same`) or lies beneath it.
bool beneath(const std::string& outer, const std::string& inner, bool or_same) {
  if (inner == outer) return or_same;
  if (!inner.starts_with(outer)) return false;
  return outer.ends_with('/') || inner[outer.size()] == '/';
}

// The entry of a path that exists; nothing for one that does not.
std::optional<Entry> entry_of(const std::filesystem::path& path, Kind kind) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  std::string resolved = path.native();
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  const std::size_t depth = depth_of(resolved);
  return Entry{std::move(resolved), kind, S_ISDIR(status.st_mode), depth};
}

std::vector<Entry> entries_of(const Confinement& confinement, const std::filesystem::path& confine) {
  std::vector<Entry> entries;
  auto add = [&](const std::vector<std::filesystem::path>& paths, Kind kind) {
    for (const auto& path : paths)
      if (auto entry = entry_of(path, kind)) entries.push_back(std::move(*entry));
  };
  add(confinement.hidden, Kind::Hidden);
  add(confinement.writable, Kind::Writable);
  add(confinement.revealed, Kind::Revealed);
  // The sandbox must still be able to start orbrand-confine, also from the host's /tmp, which
  // the sandbox does not see.
  if (auto program = entry_of(confine, Kind::Revealed)) {
    const bool inside_hidden = beneath("/tmp", program->path, false) ||
                               std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
                                 return e.kind == Kind::Hidden && beneath(e.path, program->path, true);
                               });
    if (inside_hidden) entries.push_back(std::move(*program));
  }
  // Parents first, so a deeper mount lands on top of the one it lies in.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.kind < b.kind;
  });
  return entries;
}

}  // namespace

Confinement hide(Confinement confinement, std::filesystem::path path) {
  confinement.hidden.push_back(std::move(path));
  return confinement;
}

Confinement reveal(Confinement confinement, std::filesystem::path path) {
  confinement.revealed.push_back(std::move(path));
  return confinement;
}

Confinement writable(Confinement confinement, std::filesystem::path path) {
  confinement.writable.push_back(std::move(path));
  return confinement;
}

std::vector<std::string> bwrap_arguments(const Confinement& confinement, const std::filesystem::path& confine) {
  const std::vector<Entry> entries = entries_of(confinement, confine);

  // A hidden folder is an empty tmpfs, made read-only once everything beneath it is mounted (the
  // mount points beneath it are made in it). The remount applies to that mount alone.
  std::multimap<std::size_t, const Entry*> remounts;  // after entry i, deeper first
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != Kind::Hidden || !entries[i].folder) continue;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < entries.size(); ++j)
      if (beneath(entries[i].path, entries[j].path, false)) last = j;
    remounts.emplace(last, &entries[i]);
  }

  std::vector<std::string> args = detail::fixed_options();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    switch (e.kind) {
      case Kind::Hidden:
        if (e.folder) {
          args.insert(args.end(), {"--tmpfs", e.path});
        } else {
          args.insert(args.end(), {"--ro-bind", "/dev/null", e.path});
        }
        break;
      case Kind::Writable: args.insert(args.end(), {"--bind", e.path, e.path}); break;
      case Kind::Revealed: {
        // Revealing never takes write access away.
        const bool in_writable = std::any_of(entries.begin(), entries.end(), [&](const Entry& w) {
          return w.kind == Kind::Writable && beneath(w.path, e.path, true);
        });
        args.insert(args.end(), {in_writable ? "--bind" : "--ro-bind", e.path, e.path});
        break;
      }
    }
    const auto [first, end] = remounts.equal_range(i);
    std::vector<const Entry*> here;
    for (auto it = first; it != end; ++it) here.push_back(it->second);
    std::stable_sort(here.begin(), here.end(), [](const Entry* a, const Entry* b) { return a->depth > b->depth; });
    for (const Entry* hidden : here) args.insert(args.end(), {"--remount-ro", hidden->path});
  }

  args.insert(args.end(), {"--", confine.native(), "--ports"});
  std::vector<std::uint16_t> seen;
  for (const std::uint16_t port : confinement.ports) {
    if (port == 0 || std::find(seen.begin(), seen.end(), port) != seen.end()) continue;
    seen.push_back(port);
    args.push_back(std::to_string(port));
  }
  args.emplace_back("--");
  return args;
}

base::Result<Launcher> Confinement::launcher() const { return launcher(Tools::installed()); }

base::Result<Launcher> Confinement::launcher(const Tools& tools) const {
  TRY(available(tools));
  std::vector<std::uint16_t> listed;
  for (const std::uint16_t port : ports)
    if (port != 0 && std::find(listed.begin(), listed.end(), port) == listed.end()) listed.push_back(port);
  if (listed.empty())
    detail::log()->warn("the agent's sandbox lists no loopback port: it reaches none of the host's services");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return base::fail(std::strerror(errno)).context("making the sandbox's port hand-off");
  Launcher made;
  // The arguments first: reading the file system cannot fail, and the relay then owns its end.
  made.command = detail::sandbox_command(tools, bwrap_arguments(*this, tools.confine));
  made.hand_off.fd = std::make_shared<tavik_provider::HandOff::Descriptor>(pair[1]);
  made.hand_off.keep_alive = TRY(detail::relay_ports(pair[0], std::move(listed)));
  // The process group, where there is one, is named to orbrand-confine's step before the sandbox;
  // the shared namespace, where there is one, is entered before that step.
  detail::bound_processes(made, tools);
  detail::bound_processes_together(made, tools);
  return made;
}

}  // namespace orbrand_sandbox::seatbelt
