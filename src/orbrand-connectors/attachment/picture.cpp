/*
 * Turns a PDF or image into a Base64 JPEG by running an outside converter in a private folder. An
 * input is first placed in that folder, either written from bytes or linked from a path;
 * picture_of then picks the program and its arguments, run_converter starts it and waits within a
 * time limit, and the JPEG it left is read back. The folder belongs to one PictureFiles object,
 * whose destructor removes it, so that object must outlive the conversion. Failures come back as
 * results, with a general text when the conversion itself goes wrong.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "base/spawn.hpp"
#include "base/uuid.hpp"
#include "picture_files.hpp"

namespace orbrand_connectors::attachment {
namespace {

const char* const no_picture = "could not make a picture of the file";

std::string system_text(int error) { return std::strerror(error); }

base::Error system_failure(int error) { return base::fail(system_text(error)); }

// The input coder forced from the extension, so the bytes are never sniffed for a coder that
// runs scripts or reads other files (SVG, MVG, MSL, text).
std::optional<std::string_view> coder_for(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> coders[] = {
      {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"png", "png"}, {"gif", "gif"},
      {"tif", "tiff"}, {"tiff", "tiff"}, {"heic", "heic"}};
  for (const auto& [known, coder] : coders)
    if (known == extension) return coder;
  return std::nullopt;
}

// Waits for the child until the deadline; the wait status, or nothing when the time is up.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // The pidfd becomes readable when the child exits, so poll wakes at once. Where the kernel gives
  // none, the loop falls back to looking again after sleeps of at most 20 ms.
  const base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (true) {
    int status = 0;
    // The child is checked before the clock, so one that has already ended is reported even when
    // the deadline has passed.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;  // not ours to wait for any more; treat as ended
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions: with 0.6 ms left the count is 0 and the time is up.
    if (left.count() <= 0) return std::nullopt;
    if (pidfd) {
      // Each poll lasts at most 1000 ms, which also keeps the value within poll's int; the loop
      // then checks the child and the deadline again.
      pollfd watch{pidfd.get(), POLLIN, 0};
      (void)::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

}  // namespace

base::Result<bool> run_converter(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& scratch, std::chrono::milliseconds limit) {
  const std::string name = program.filename().string();
  const base::Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return base::fail("could not run " + name + ": " + system_text(errno));

  base::Spawn child;
  // With all three standard streams on the null device, the converter can't block waiting for
  // input, and its messages are discarded.
  for (int target : {0, 1, 2}) child.dup2(null_device.get(), target);
  // Nothing else of this process's goes with it, whatever flags a library opened it with, and it
  // goes with this process: a converter fed a hostile file keeps its time limit. Whatever memory
  // that file makes it take, the OOM killer takes the converter before the daemon.
  child.close_from(STDERR_FILENO + 1).own_group().die_with_parent().oom_first();

  // A minimal environment: converters find their helpers in the system folders and write any
  // scratch files into the call's own folder.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + scratch.string(),
                                          "TMPDIR=" + scratch.string(),
                                          "MAGICK_TEMPORARY_PATH=" + scratch.string()};
  auto envp = base::spawn_pointers(environment);
  std::vector<std::string> argv_text;
  // By convention the first argument is the program itself. The list must be complete before its
  // pointers are taken, since a later push_back could move the strings.
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto argv = base::spawn_pointers(argv_text);

  pid_t pid = 0;
  const int started = child.start(&pid, program.c_str(), argv.data(), envp.data());
  // The error is the value start returned, not errno.
  if (started != 0) return base::fail("could not run " + name + ": " + system_text(started));

  const auto status = wait_until(pid, std::chrono::steady_clock::now() + limit);
  // own_group made the child the leader of its group, so the negative pid below also reaches
  // helpers it started. The blocking wait then reaps the child, which would otherwise stay a
  // zombie, and is repeated when a signal interrupts it.
  if (!status) {
    ::kill(-pid, SIGKILL);
    int reaped = 0;
    while (::waitpid(pid, &reaped, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  // A converter ended by a signal has no exit code and counts as false, like a nonzero code.
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

base::Result<PictureFiles> PictureFiles::make() {
  std::error_code error;
  const auto temporary = std::filesystem::temp_directory_path(error);
  if (error) return base::fail(error.message());
  std::string pattern = (temporary / "orbrand-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real folder
  // afterwards.
  if (!::mkdtemp(pattern.data())) return system_failure(errno);
  return PictureFiles(std::filesystem::path(pattern));
}

PictureFiles::~PictureFiles() {
  // A moved-from object has an empty folder_, so only the last owner deletes the folder.
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path PictureFiles::fresh_name(std::string_view extension) const {
  std::string name = "orbrand-" + base::Uuid::v4().to_simple();
  if (!extension.empty()) name += "." + std::string(extension);
  return folder_ / name;
}

base::Result<std::filesystem::path> PictureFiles::write_input(std::string_view extension, std::string_view bytes) {
  auto path = fresh_name(extension);
  const base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return system_failure(errno);
  // write may take fewer bytes than offered, so the loop goes on with what is left. Empty input
  // leaves an empty file.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(file.get(), bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and is reported as EIO, which also stops the loop from
    // spinning.
    if (wrote <= 0) return system_failure(wrote < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return path;
}

base::Result<std::filesystem::path> PictureFiles::link_input(std::string_view extension,
                                                             const std::filesystem::path& target) {
  auto path = fresh_name(extension);
  std::error_code error;
  // A relative link target would be resolved from the scratch folder rather than the working
  // directory, hence the absolute path. Removing the folder later removes the link, not the file
  // it points to.
  std::filesystem::create_symlink(std::filesystem::absolute(target, error), path, error);
  if (error) return base::fail(error.message());
  return path;
}

base::Result<std::string> PictureFiles::picture_of(const std::filesystem::path& input, std::string_view extension,
                                                   const Converters& converters) {
  // pdftoppm adds ".jpg" to the root it is given, while convert gets the full output name. Both
  // therefore write to the same path, which is read back below.
  const std::filesystem::path root = fresh_name({});
  std::filesystem::path output = root;
  output += ".jpg";
  std::filesystem::path program;
  std::vector<std::string> args;
  if (extension == "pdf") {
    program = converters.folder / "pdftoppm";
    // Only page one is rendered, with its longer side scaled to 1600 pixels.
    args = {"-f", "1", "-l", "1", "-singlefile", "-jpeg", "-jpegopt", "quality=80", "-scale-to", "1600",
            input.string(), root.string()};
  } else if (const auto coder = coder_for(extension)) {
    program = converters.folder / "convert";
    // "[0]" takes the first frame of an animation or multi-page image. The ">" only shrinks:
    // 3200x2400 becomes 1600x1200, while 800x600 keeps its size.
    args = {std::string(*coder) + ":" + input.string() + "[0]", "-resize", "1600x1600>", "-quality", "80",
            "jpeg:" + output.string()};
  } else {
    return base::fail(no_picture);
  }

  auto ran = run_converter(program, args, folder_, converters.limit);
  if (!ran) return std::move(ran).error();
  if (!*ran) return base::fail(no_picture);

  // Success needs a file at the expected path as well as exit code 0; a symbolic link there is
  // refused.
  const base::Fd file(::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return base::fail(no_picture);
  std::string jpeg;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(no_picture);
    if (got == 0) break;
    jpeg.append(buffer, static_cast<std::size_t>(got));
  }
  std::error_code ignored;
  // A failure here does not matter, as the destructor clears the whole folder.
  std::filesystem::remove(output, ignored);
  if (jpeg.empty()) return base::fail(no_picture);
  return base::base64::encode(jpeg);
}

namespace {

base::Result<std::string> picture_file(const std::filesystem::path& path, const Converters& converters) {
  const std::string extension = extension_of(path.filename().string());
  auto files = PictureFiles::make();
  if (!files) return std::move(files).error();
  // files must stay alive until picture_of returns, because its destructor deletes the link. The
  // result is a string of its own and outlasts the folder.
  auto input = files->link_input(extension, path);
  if (!input) return std::move(input).error();
  return files->picture_of(*input, extension, converters);
}

}  // namespace

base::Result<std::string> picture(const std::filesystem::path& path, const Converters& converters) {
  // Path and memory operations can throw; their exceptions become failed results here.
  try {
    return picture_file(path, converters);
  } catch (const std::exception& failure) {
    return base::fail(failure.what());
  }
}

}  // namespace orbrand_connectors::attachment
