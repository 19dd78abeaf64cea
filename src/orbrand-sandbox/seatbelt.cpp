// A Confinement as bubblewrap's arguments, and the launcher of one launch.

#include "orbrand_sandbox/seatbelt.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "detail.hpp"
#include "scratch.hpp"

namespace orbrand_sandbox::seatbelt {

namespace {

enum class Kind { Hidden, Writable, Revealed };  // the order of entries at equal depth

struct Entry {
  std::string path;  // real path, or as stored when it has none
  Kind kind;
  bool folder;
  std::size_t depth;
  bool opened = false;  // staged by orbrand-confine from a descriptor
};

// Where orbrand-confine stages what is shown at `place` (an absolute path): the same path beneath
// scratch::given.
std::string staged(const std::string& place) { return std::string(scratch::given) + place; }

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

// Everything one launch holds until its agent is reaped, let go in the order written here: the
// relay of its ports first, so that no connection of the sandbox is carried on, then its process
// group, whose processes are ended and which is removed.
struct LaunchHold {
  std::shared_ptr<const void> relay;
  std::unique_ptr<detail::LaunchGroup> group;

  LaunchHold() = default;
  LaunchHold(const LaunchHold&) = delete;
  LaunchHold& operator=(const LaunchHold&) = delete;
  ~LaunchHold() {
    relay.reset();
    group.reset();
  }
};

// One opened entry as a launch shows it.
struct Shown {
  const Opened* opened;
  bool folder = false;
};

// The opened entries a launch shows, in order: the i-th is the child's fd 4 + i, which
// orbrand-confine stages at its place. Taken once per launch, so that its arguments and its
// hand-off agree.
std::vector<Shown> shown_of(const Confinement& confinement) {
  std::vector<Shown> out;
  for (const auto& opened : confinement.opened) {
    if (!opened.fd || !opened.fd->valid()) continue;
    struct stat status {};
    if (::fstat(opened.fd->get(), &status) != 0) continue;
    // What was removed since it was opened (a file another was renamed over, a folder taken
    // away) has no name left to stage it by.
    if (status.st_nlink == 0) {
      detail::log()->warn("{} is left out of the agent's sandbox: it was replaced or removed since it was opened",
                          opened.at.string());
      continue;
    }
    // One place shows one of them: a second there, or one beneath another (which shows what lies
    // in it, or is a file), is left out.
    const std::string place = opened.at.lexically_normal().native();
    const bool taken_place = std::any_of(out.begin(), out.end(), [&](const Shown& earlier) {
      const std::string there = earlier.opened->at.lexically_normal().native();
      return beneath(there, place, true) || beneath(place, there, false);
    });
    if (taken_place) {
      detail::log()->warn("{} is left out of the agent's sandbox: another is shown at its place", opened.at.string());
      continue;
    }
    out.push_back(Shown{&opened, S_ISDIR(status.st_mode)});
  }
  return out;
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

std::vector<Entry> entries_of(const Confinement& confinement, const std::vector<Shown>& opened,
                              const std::filesystem::path& confine) {
  std::vector<Entry> entries;
  auto add = [&](const std::vector<std::filesystem::path>& paths, Kind kind) {
    for (const auto& path : paths)
      if (auto entry = entry_of(path, kind)) entries.push_back(std::move(*entry));
  };
  add(confinement.hidden, Kind::Hidden);
  add(confinement.writable, Kind::Writable);
  add(confinement.revealed, Kind::Revealed);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    std::string at = opened[i].opened->at.lexically_normal().native();
    const std::size_t depth = depth_of(at);
    entries.push_back(Entry{std::move(at), Kind::Revealed, opened[i].folder, depth, true});
  }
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

Confinement reveal_opened(Confinement confinement, std::shared_ptr<const base::Fd> fd, std::filesystem::path at) {
  confinement.opened.push_back(Opened{std::move(fd), std::move(at)});
  return confinement;
}

namespace {

std::vector<std::string> arguments(const Confinement& confinement, const std::vector<Shown>& opened,
                                   const std::filesystem::path& confine) {
  const std::vector<Entry> entries = entries_of(confinement, opened, confine);

  // What was opened beneath a hidden folder comes with the folder: orbrand-confine stages it in
  // the folder's place beneath scratch::given, which covers the folder's empty tmpfs, and it is
  // carried into the sandbox as part of that mount. A file mounted on its own from where it was
  // staged is refused by the kernel once it has been renamed over meanwhile; a folder's mount
  // carries it as it was opened. What lies beneath another entry is mounted on its own.
  std::set<const Entry*> with_view;   // hidden folders that carry staged entries
  std::set<const Entry*> in_view;     // opened entries that come with one
  for (const auto& e : entries) {
    if (!e.opened) continue;
    const Entry* nearest = nullptr;
    for (const auto& outer : entries)
      if (!outer.opened && beneath(outer.path, e.path, false) && (nearest == nullptr || outer.depth > nearest->depth))
        nearest = &outer;
    if (nearest != nullptr && nearest->kind == Kind::Hidden && nearest->folder) {
      with_view.insert(nearest);
      in_view.insert(&e);
    }
  }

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
          // Hidden even when nothing could be staged.
          args.insert(args.end(), {"--tmpfs", e.path});
          if (with_view.contains(&e)) args.insert(args.end(), {"--bind-try", staged(e.path), e.path});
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
        if (e.opened) {
          // What was opened is shown read-only, whatever lies around it, from where orbrand-confine
          // staged it (read-only itself); what it could not stage is not there, and left out.
          if (!in_view.contains(&e)) args.insert(args.end(), {"--ro-bind-try", staged(e.path), e.path});
        } else {
          args.insert(args.end(), {in_writable ? "--bind" : "--ro-bind", e.path, e.path});
        }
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

}  // namespace

std::vector<std::string> bwrap_arguments(const Confinement& confinement, const std::filesystem::path& confine) {
  return arguments(confinement, shown_of(confinement), confine);
}

base::Result<Launcher> Confinement::launcher() const { return launcher(Tools::installed()); }

base::Result<Launcher> Confinement::launcher(const Tools& tools) const {
  TRY(available(tools));
  std::vector<std::uint16_t> listed;
  for (const std::uint16_t port : ports)
    if (port != 0 && std::find(listed.begin(), listed.end(), port) == listed.end()) listed.push_back(port);
  if (listed.empty())
    detail::log()->warn("the agent's sandbox lists no loopback port: it reaches none of the host's services");

  Launcher made;
  auto opened = shown_of(*this);
  // Each launch's own descriptors of what it shows: a hand-off gives them away at the spawn. What
  // cannot be handed over (the daemon out of descriptors) is left out, never the launch.
  std::erase_if(opened, [&](const Shown& one) {
    base::Fd given(::fcntl(one.opened->fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!given) {
      detail::log()->warn("{} is left out of the agent's sandbox: handing it over: {}", one.opened->at.string(),
                          std::strerror(errno));
      return true;
    }
    made.hand_off.more.push_back(std::make_shared<tavik_provider::HandOff::Descriptor>(given.release()));
    return false;
  });
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return base::fail(std::strerror(errno)).context("making the sandbox's port hand-off");
  // The arguments first: reading the file system cannot fail, and the relay then owns its end.
  std::vector<std::string> places;
  for (const auto& one : opened) places.push_back(one.opened->at.lexically_normal().native());
  made.command = detail::sandbox_command(tools, arguments(*this, opened, tools.confine), places);
  made.hand_off.fd = std::make_shared<tavik_provider::HandOff::Descriptor>(pair[1]);
  auto hold = std::make_shared<LaunchHold>();
  hold->relay = TRY(detail::relay_ports(pair[0], std::move(listed)));
  // The process group, where there is one, is named to orbrand-confine's step before the sandbox;
  // the shared namespace, where there is one, is entered before that step.
  hold->group = detail::bound_processes(made);
  detail::bound_processes_together(made, tools);
  made.hand_off.keep_alive = std::move(hold);
  return made;
}

}  // namespace orbrand_sandbox::seatbelt
