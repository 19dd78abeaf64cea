// Before the sandbox: what must be set up in the host's namespaces, where bubblewrap offers no
// option for it, and is then inherited by every process of the sandbox.

#include "outside.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "fail.hpp"
#include "orbrand_sandbox/bounds.hpp"
#include "scratch.hpp"

namespace confine {

namespace {

// 0, or the errno of the failure.
int write_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int code = written ? 0 : errno;
  ::close(fd);
  return code;
}

// Moves this process into the group: every process it starts is counted against the group's
// bound from its start. "0" names the writer itself.
void join_group(const char* procs) {
  if (const int code = write_file(procs, "0"); code != 0)
    fail_with(std::string("cannot join the process group ") + procs, code);
}

// The highest score there is: filling memory in any way (a tmpfs, shared memory, pipes) ends a
// process of the sandbox, and with it the sandbox, before the daemon or any other program of
// the user. Raising one's own score needs no privilege; lowering it again does (and no process
// of the sandbox can write /proc, which is read-only there), and where the daemon runs as root
// the kernel also keeps the score as the least its descendants may set.
void first_for_the_oom_killer() {
  if (const int code = write_file("/proc/self/oom_score_adj", "1000"); code != 0)
    fail_with("cannot make the sandbox the OOM killer's first choice", code);
}

// A mount namespace of this launch's own, private, so the scratch is seen by bubblewrap alone.
// Whoever may not mount here (an ordinary user) makes a user namespace for it first, mapping
// just the same user and group, as bubblewrap does beneath it.
void own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) fail_with("cannot make the sandbox's mount namespace", errno);
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail_with("cannot make the sandbox's mount namespace", errno);
    int code = write_file("/proc/self/setgroups", "deny");
    if (code == 0) code = write_file("/proc/self/uid_map", uid + " " + uid + " 1");
    if (code == 0) code = write_file("/proc/self/gid_map", gid + " " + gid + " 1");
    if (code != 0) fail_with("cannot map the user into the sandbox's namespace", code);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail_with("cannot make the sandbox's mounts private", errno);
}

void mount_scratch() {
  const std::string options = "size=" + std::to_string(orbrand_sandbox::bounds::scratch_bytes) +
                              ",nr_inodes=" + std::to_string(orbrand_sandbox::bounds::scratch_inodes) + ",mode=0755";
  if (::mount("orbrand-scratch", orbrand_sandbox::scratch::mount_point, "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0)
    fail_with(std::string("cannot mount the sandbox's scratch on ") + orbrand_sandbox::scratch::mount_point, errno);
  for (const char* folder : {orbrand_sandbox::scratch::tmp, orbrand_sandbox::scratch::shm}) {
    // As /tmp and /dev/shm are everywhere; chmod because the umask takes the sticky bit's company.
    if (::mkdir(folder, 01777) != 0 || ::chmod(folder, 01777) != 0)
      fail_with(std::string("cannot make ") + folder, errno);
  }
}

// Makes the folders of `place` that are missing, each in the one before (all on the scratch).
bool make_parents(const std::string& place) {
  for (std::size_t slash = place.find('/', 1); slash != std::string::npos; slash = place.find('/', slash + 1)) {
    if (::mkdir(place.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The flags of the mount `fd` lies on that a remount must keep: in a user namespace of its own
// the kernel refuses to clear those the mount came with (a home mounted noexec, say). Never
// suid or device files, whatever it came with.
unsigned long kept_flags(int fd) {
  unsigned long flags = MS_NOSUID | MS_NODEV;
  struct statvfs mounted {};
  if (::fstatvfs(fd, &mounted) != 0) return flags;
  for (const auto& [kept, flag] : {std::pair{ST_NOEXEC, MS_NOEXEC}, std::pair{ST_NOATIME, MS_NOATIME},
                                  std::pair{ST_NODIRATIME, MS_NODIRATIME}, std::pair{ST_RELATIME, MS_RELATIME}})
    if ((mounted.f_flag & kept) != 0) flags |= flag;
  return flags;
}

// Mounts the very file or folder the descriptor holds at `place`, read-only, in this launch's
// mount namespace: whether it could. The kernel mounts only what this namespace reaches, so the
// descriptor's current name is opened here and taken only when it is the same file; whatever stands
// there by then otherwise (a link, another file), or nothing at all (removed), is not mounted.
bool stage_one(int fd, const std::string& place) {
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !(S_ISREG(held.st_mode) || S_ISDIR(held.st_mode))) return false;
  if (!make_parents(place)) return false;
  char name[PATH_MAX + 1];
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, PATH_MAX);
  if (length <= 0 || name[0] != '/') return false;
  name[length] = '\0';
  const int found = ::open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (found < 0) return false;
  struct stat named {};
  bool staged = ::fstat(found, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (staged) {
    if (S_ISDIR(held.st_mode)) {
      staged = ::mkdir(place.c_str(), 0700) == 0;
    } else {
      const int point = ::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      staged = point >= 0 && ::close(point) == 0;
    }
    const std::string source = "/proc/self/fd/" + std::to_string(found);
    if (staged && ::mount(source.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      S_ISDIR(held.st_mode) ? ::rmdir(place.c_str()) : ::unlink(place.c_str());
      staged = false;
    }
    // Read-only from here, as it is carried into the sandbox, which may not make it writable again.
    if (staged && ::mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags(found),
                          nullptr) != 0) {
      ::umount2(place.c_str(), MNT_DETACH);
      S_ISDIR(held.st_mode) ? ::rmdir(place.c_str()) : ::unlink(place.c_str());
      staged = false;
    }
  }
  ::close(found);
  return staged;
}

// The descriptors from 4 up, each at its place (in order) beneath scratch::given, where
// bubblewrap takes them from (what could not be staged is missing there, and left out); the
// descriptors themselves go no further.
void stage_given(char** places, int count) {
  const bool made = ::mkdir(orbrand_sandbox::scratch::given, 0700) == 0;
  for (int i = 0; i < count; ++i) {
    const int fd = orbrand_sandbox::scratch::first_given_fd + i;
    const std::string_view place = places[i];
    if (made && place.starts_with('/')) stage_one(fd, orbrand_sandbox::scratch::given + std::string(place));
    ::close(fd);
  }
}

}  // namespace

void run_outside(int argc, char** argv) {
  const std::string usage =
      "usage: orbrand-confine --outside [--cgroup PROCS-FILE] [--given COUNT PLACE...] -- PROGRAM [ARGUMENT...]";
  int at = 2;
  const char* procs = nullptr;
  int given = 0;
  char** places = nullptr;
  if (at + 1 < argc && std::string_view(argv[at]) == "--cgroup") {
    procs = argv[at + 1];
    at += 2;
  }
  if (at + 1 < argc && std::string_view(argv[at]) == "--given") {
    const std::string_view text = argv[at + 1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), given);
    if (error != std::errc() || end != text.data() + text.size() || given < 0 || given > argc - at - 2) fail(usage);
    places = argv + at + 2;
    at += 2 + given;
  }
  if (at + 1 >= argc || std::string_view(argv[at]) != "--") fail(usage);
  char** program = argv + at + 1;

  if (procs != nullptr) join_group(procs);
  first_for_the_oom_killer();
  own_mount_namespace();
  mount_scratch();
  stage_given(places, given);
  ::execv(program[0], program);
  fail_with(std::string("cannot run ") + program[0], errno);
}

}  // namespace confine
