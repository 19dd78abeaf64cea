// Before the sandbox: what must be set up in the host's namespaces, where bubblewrap offers no
// option for it, and is then inherited by every process of the sandbox.

#include "outside.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "fail.hpp"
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
  const std::string options = "size=" + std::to_string(orbrand_sandbox::scratch::bytes) +
                              ",nr_inodes=" + std::to_string(orbrand_sandbox::scratch::inodes) + ",mode=0755";
  if (::mount("orbrand-scratch", orbrand_sandbox::scratch::mount_point, "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0)
    fail_with(std::string("cannot mount the sandbox's scratch on ") + orbrand_sandbox::scratch::mount_point, errno);
  for (const char* folder : {orbrand_sandbox::scratch::tmp, orbrand_sandbox::scratch::shm}) {
    // As /tmp and /dev/shm are everywhere; chmod because the umask takes the sticky bit's company.
    if (::mkdir(folder, 01777) != 0 || ::chmod(folder, 01777) != 0)
      fail_with(std::string("cannot make ") + folder, errno);
  }
}

}  // namespace

void run_outside(int argc, char** argv) {
  const std::string usage = "usage: orbrand-confine --outside [--cgroup PROCS-FILE] -- PROGRAM [ARGUMENT...]";
  int at = 2;
  const char* procs = nullptr;
  if (at + 1 < argc && std::string_view(argv[at]) == "--cgroup") {
    procs = argv[at + 1];
    at += 2;
  }
  if (at + 1 >= argc || std::string_view(argv[at]) != "--") fail(usage);
  char** program = argv + at + 1;

  if (procs != nullptr) join_group(procs);
  first_for_the_oom_killer();
  own_mount_namespace();
  mount_scratch();
  ::execv(program[0], program);
  fail_with(std::string("cannot run ") + program[0], errno);
}

}  // namespace confine
