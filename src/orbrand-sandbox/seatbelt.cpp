// A Confinement as bubblewrap's arguments, and the launcher of one launch.

#include "orbrand_sandbox/seatbelt.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "detail.hpp"

namespace orbrand_sandbox::seatbelt {

namespace {

enum class Kind { Hidden, Writable, Revealed };  // the order of entries at equal depth

struct Entry {
  std::string path;  // real path, or as stored when it has none
  Kind kind;
  bool folder;
  std::size_t depth;
  int fd = -1;            // the child's descriptor holding what is shown, for an opened entry
  bool copied = false;    // shown as a copy of its bytes rather than mounted
};

// The child's descriptor of the first opened entry: fd 3 is the port hand-off.
constexpr int first_opened_fd = 4;

// An opened file up to this size is shown as a copy of the bytes read through its descriptor: a
// copy cannot be redirected, nor fail because the file was replaced since (a document a sync client
// wrote anew). Larger ones, and folders, are mounted from their descriptors. The copies of one
// launch are memory of the user's, and bounded together.
constexpr std::uint64_t copied_file_limit = std::uint64_t{32} << 20;
constexpr std::uint64_t copied_launch_limit = std::uint64_t{128} << 20;

// The copies of every launch alive: a launch's are held from its launcher until its agent is
// reaped, in the daemon's memory first and then in the sandbox's. Those of many agents at once
// are bounded together too; a file past that bound is mounted from its descriptor as a larger
// one is.
std::atomic<std::uint64_t> copies_bound{copied_launch_limit * 4};
std::atomic<std::uint64_t> copies_held_now{0};

// Takes `bytes` of the copies' shared bound; whether there was room.
bool take_copies(std::uint64_t bytes) {
  std::uint64_t held = copies_held_now.load(std::memory_order_relaxed);
  do {
    if (held + bytes > copies_bound.load(std::memory_order_relaxed)) return false;
  } while (!copies_held_now.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel));
  return true;
}

// The part of the shared bound one launch's copies hold, given back when it is let go.
struct CopiesTaken {
  std::uint64_t bytes = 0;
  CopiesTaken() = default;
  CopiesTaken(const CopiesTaken&) = delete;
  CopiesTaken& operator=(const CopiesTaken&) = delete;
  ~CopiesTaken() { copies_held_now.fetch_sub(bytes, std::memory_order_acq_rel); }
};

// What a launcher's hand-off keeps alive: what it kept before, and its copies' part of the bound.
struct KeptWithCopies {
  std::shared_ptr<const void> kept;
  std::unique_ptr<CopiesTaken> copies;
};

// Whether the opened file or folder still has a name that names it. bubblewrap mounts a
// descriptor by the name the system gives it and dies when that name names something else by the
// mount, so one replaced since it was opened would fail the whole launch instead of being left out.
bool still_named(const Opened& opened) {
  std::error_code error;
  const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(opened.fd->get()), error);
  struct stat held {}, named {};
  return !error && name.is_absolute() && ::fstat(opened.fd->get(), &held) == 0 &&
         ::lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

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

// A sealed copy in memory of the first `size` bytes of the file (fewer when it has shrunk since),
// read through its descriptor, positioned at its start for bubblewrap to read.
base::Result<base::Fd> copy_of(const base::Fd& file, std::uint64_t size) {
  base::Fd copy(::memfd_create("orbrand-shown", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return base::system_error(errno);
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const auto left = static_cast<std::size_t>(size - static_cast<std::uint64_t>(at));
    const auto sent = ::sendfile(copy.get(), file.get(), &at, left);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return base::system_error(errno);
    if (sent == 0) break;
  }
  (void)::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return base::system_error(errno);
  return copy;
}

// One opened entry as a launch shows it.
struct Shown {
  const Opened* opened;
  bool folder = false;
  bool copied = false;
  base::Fd copy;  // the copy, where one was made
};

// The opened entries a launch shows, in order: the i-th is the child's fd 4 + i. Taken once per
// launch, so that its arguments and its hand-off agree. The copies are made when `taken` is given,
// within the bound all launches share, whose part they hold is added to it.
std::vector<Shown> shown_of(const Confinement& confinement, CopiesTaken* taken) {
  std::vector<Shown> out;
  std::uint64_t copied = 0;
  for (const auto& opened : confinement.opened) {
    if (!opened.fd || !opened.fd->valid()) continue;
    struct stat status {};
    if (::fstat(opened.fd->get(), &status) != 0) continue;
    // bubblewrap ends the launch for a second mount at one place, or one beneath a file.
    const std::string place = opened.at.lexically_normal().native();
    const bool taken_place = std::any_of(out.begin(), out.end(), [&](const Shown& earlier) {
      const std::string there = earlier.opened->at.lexically_normal().native();
      return there == place || (!earlier.folder && beneath(there, place, false)) ||
             (!S_ISDIR(status.st_mode) && beneath(place, there, false));
    });
    if (taken_place) {
      detail::log()->warn("{} is left out of the agent's sandbox: another is shown at its place", opened.at.string());
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (S_ISREG(status.st_mode) && size <= copied_file_limit && copied + size <= copied_launch_limit &&
        (taken == nullptr || take_copies(size))) {
      Shown shown{&opened, false, true, {}};
      if (taken != nullptr) {
        auto copy = copy_of(*opened.fd, size);
        if (!copy) {
          copies_held_now.fetch_sub(size, std::memory_order_acq_rel);
          detail::log()->warn("{} is left out of the agent's sandbox: reading it: {}", opened.at.string(),
                              copy.error().to_string());
          continue;
        }
        shown.copy = std::move(copy).value();
        taken->bytes += size;
      }
      copied += size;
      out.push_back(std::move(shown));
    } else if (still_named(opened)) {
      out.push_back(Shown{&opened, S_ISDIR(status.st_mode), false, {}});
    } else {
      detail::log()->warn("{} is left out of the agent's sandbox: it was replaced or removed since it was opened",
                          opened.at.string());
    }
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
    entries.push_back(Entry{std::move(at), Kind::Revealed, opened[i].folder, depth,
                            first_opened_fd + static_cast<int>(i), opened[i].copied});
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
        if (e.fd >= 0) {
          // What was opened is shown read-only, whatever lies around it.
          args.insert(args.end(), {e.copied ? "--ro-bind-data" : "--ro-bind-fd", std::to_string(e.fd), e.path});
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
  return arguments(confinement, shown_of(confinement, nullptr), confine);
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
  auto copies = std::make_unique<CopiesTaken>();
  auto opened = shown_of(*this, copies.get());
  // Each launch's own descriptors of what it shows: a hand-off gives them away at the spawn.
  // What cannot be handed over (the daemon out of descriptors) is left out, never the launch.
  std::erase_if(opened, [&](Shown& one) {
    base::Fd given = one.copied ? std::move(one.copy) : base::Fd(::fcntl(one.opened->fd->get(), F_DUPFD_CLOEXEC, 0));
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
  made.command = detail::sandbox_command(tools, arguments(*this, opened, tools.confine));
  made.hand_off.fd = std::make_shared<tavik_provider::HandOff::Descriptor>(pair[1]);
  made.hand_off.keep_alive = TRY(detail::relay_ports(pair[0], std::move(listed)));
  if (copies->bytes > 0) {
    auto kept = std::make_shared<KeptWithCopies>();
    kept->kept = std::move(made.hand_off.keep_alive);
    kept->copies = std::move(copies);
    made.hand_off.keep_alive = std::move(kept);
  }
  // The process group, where there is one, is named to orbrand-confine's step before the sandbox;
  // the shared namespace, where there is one, is entered before that step.
  detail::bound_processes(made, tools);
  detail::bound_processes_together(made, tools);
  return made;
}

}  // namespace orbrand_sandbox::seatbelt

namespace orbrand_sandbox::detail {

std::uint64_t copies_held() { return seatbelt::copies_held_now.load(std::memory_order_acquire); }

std::uint64_t bound_copies_together(std::uint64_t bytes) { return seatbelt::copies_bound.exchange(bytes); }

}  // namespace orbrand_sandbox::detail
