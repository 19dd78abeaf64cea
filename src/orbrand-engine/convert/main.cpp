// orbrand-convert: makes one document of the documents tools (a .docx, .odt or .rtf from Markdown,
// an .xlsx from CSV), or reads the text of a saved attachment, in a process of its own, so that what a conversion of a bot's text takes in
// memory and time is bounded by the limits it sets on itself before it reads a byte of that text,
// and goes back to the system when it ends. It dies with the daemon, and it is the first process
// the out-of-memory killer takes. See convert_protocol.hpp for its arguments and statuses.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert_protocol.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_engine/documents.hpp"

namespace protocol = orbrand_engine::documents::convert_protocol;

// Every allocation that fails ends the helper with the status that says so: the libraries it runs
// (cmark-gfm, gumbo, libzip, libxlsxwriter) would otherwise abort, crash or give an error of their
// own at the memory bound, and the daemon could not tell the bound from a fault. The sanitizers
// bring allocators of their own, and reserve far more address space than the bound allows.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  if (block == nullptr && size != 0) std::_Exit(protocol::out_of_memory);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  if (block == nullptr && count != 0 && size != 0) std::_Exit(protocol::out_of_memory);
  return block;
}

void* realloc(void* block, std::size_t size) {
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr && size != 0) std::_Exit(protocol::out_of_memory);
  return moved;
}
}
constexpr bool bounds_address_space = true;
#else
constexpr bool bounds_address_space = false;
#endif

namespace {

[[noreturn]] void misused(const std::string& why) {
  std::fprintf(stderr, "orbrand-convert: %s\n", why.c_str());
  std::_Exit(protocol::misused);
}

std::optional<unsigned long long> number(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Job {
  std::string kind;
  std::string name;
  long parent = 0;
  unsigned long long memory = 0;
  unsigned long long seconds = 0;
  unsigned long long file_size = 0;
  std::vector<std::string> totals;
  std::string heading;
};

bool reading(const Job& job) { return job.kind == protocol::read_kind; }

Job read_job(int argc, char** argv) {
  if (argc < 3) misused("usage: orbrand-convert KIND NAME --parent=PID --memory=BYTES --seconds=S --file-size=BYTES");
  Job job;
  job.kind = argv[1];
  job.name = argv[2];
  std::optional<unsigned long long> parent, memory, seconds, file_size;
  for (int i = 3; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto value = [&](std::string_view option) { return argument.substr(option.size()); };
    if (argument.starts_with(protocol::parent_option)) {
      parent = number(value(protocol::parent_option));
    } else if (argument.starts_with(protocol::memory_option)) {
      memory = number(value(protocol::memory_option));
    } else if (argument.starts_with(protocol::seconds_option)) {
      seconds = number(value(protocol::seconds_option));
    } else if (argument.starts_with(protocol::file_size_option)) {
      file_size = number(value(protocol::file_size_option));
    } else if (argument.starts_with(protocol::total_option)) {
      job.totals.emplace_back(value(protocol::total_option));
    } else if (argument.starts_with(protocol::heading_option)) {
      job.heading = value(protocol::heading_option);
    } else {
      misused("unknown argument " + std::string(argument));
    }
  }
  if (!parent || !memory || !seconds || !file_size) misused("--parent, --memory, --seconds and --file-size are needed");
  // The document is made in the given folder and nowhere else.
  if (!reading(job) && (job.name.empty() || job.name == "." || job.name == ".." || job.name.find('/') != std::string::npos))
    misused("not a file name: " + job.name);
  job.parent = static_cast<long>(*parent);
  job.memory = *memory;
  job.seconds = *seconds;
  job.file_size = *file_size;
  return job;
}

void limit(int resource, rlim_t soft, rlim_t hard, const char* what) {
  const rlimit bound{soft, hard};
  if (::setrlimit(resource, &bound) != 0) misused(std::string("cannot bound ") + what);
}

// Set before the text is read: nothing of the bot's reaches a library unbounded.
void bound_self(const Job& job) {
  // The daemon's end ends the helper; a daemon that ended before this line is seen as a new parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != job.parent) misused("the daemon has gone");
  limit(RLIMIT_CORE, 0, 0, "core files");
  if (bounds_address_space) limit(RLIMIT_AS, job.memory, job.memory, "memory");
  // SIGXCPU at the bound, SIGKILL a second later should it be caught.
  limit(RLIMIT_CPU, job.seconds, job.seconds + 1, "processor time");
  limit(RLIMIT_FSIZE, job.file_size, job.file_size, "file size");
  // The first to go when memory runs out, before the daemon or anything of the user's.
  if (const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); score >= 0) {
    (void)!::write(score, "1000", 4);
    ::close(score);
  }
}

// All of standard input, or none when it holds more than `limit` bytes.
std::optional<std::string> read_input(std::size_t limit) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > limit) return std::nullopt;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) misused("cannot read the text");
    return text;
  }
}

// The text the attachment reader finds in the file, after the heading; nothing for a picture,
// which the reader is not asked to make: only text is looked at.
base::Result<std::string> read(const Job& job, const std::string& bytes) {
  const orbrand_connectors::attachment::Converters text_only{.pictures = false};
  auto outcome = orbrand_connectors::attachment::read(job.name, bytes, job.heading, "attachment", text_only);
  if (!outcome) return std::move(outcome).error();
  if (const auto* outside = std::get_if<orbrand_connectors::Outcome::Outside>(&outcome.value().variant()))
    return outside->text;
  return std::string();
}

base::Result<void> make(const Job& job, const std::string& text) {
  namespace documents = orbrand_engine::documents;
  const auto target = std::filesystem::path("/proc/self/fd") / std::to_string(protocol::folder_fd) / job.name;
  if (job.kind == "docx" || job.kind == "odt" || job.kind == "rtf") return documents::from_markdown(text, job.kind, target);
  if (job.kind == "xlsx") return documents::from_csv(text, target, job.totals);
  misused("cannot make ." + job.kind + " files");
}

}  // namespace

int main(int argc, char** argv) {
  const Job job = read_job(argc, argv);
  bound_self(job);
  namespace documents = orbrand_engine::documents;
  try {
    const auto input = read_input(reading(job) ? documents::attachment_limit : documents::content_limit);
    if (!input) {
      std::fputs(reading(job) ? "the attachment is too large: at most 25 MB" : "the file is too large: at most 5 MB",
                 stdout);
      return protocol::refused;
    }
    if (reading(job)) {
      auto text = read(job, *input);
      if (!text) {
        std::fputs(text.error().to_string().c_str(), stdout);
        return protocol::refused;
      }
      std::fwrite(text.value().data(), 1, text.value().size(), stdout);
    } else if (auto made = make(job, *input); !made) {
      std::fputs(made.error().to_string().c_str(), stdout);
      return protocol::refused;
    }
  } catch (const std::bad_alloc&) {
    std::_Exit(protocol::out_of_memory);
  }
  return protocol::made;
}
