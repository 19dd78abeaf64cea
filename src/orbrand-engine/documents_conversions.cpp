// The documents tools' conversions, each in an orbrand-convert process of its own with its bounds,
// a few at a time and in turns across bots, ended by an interrupt of the bot and by the daemon's
// stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>

#include "agent/child.hpp"
#include "convert_protocol.hpp"
#include "log.hpp"
#include "orbrand_engine/documents.hpp"

namespace orbrand_engine::documents {

namespace {

namespace fs = std::filesystem;
namespace protocol = convert_protocol;
using Clock = std::chrono::steady_clock;

// Why a call ended before its document was made.
enum class Ending { None, Interrupted, Stopping };

base::Error not_made(Ending ending) {
  return base::fail(ending == Ending::Interrupted ? "the document was not made: your run was interrupted"
                                                  : "the document was not made: Orbrand is stopping");
}

// The helper named by ORBRAND_CONVERT, else the one beside the running program.
fs::path helper() {
  if (const char* named = std::getenv("ORBRAND_CONVERT"); named != nullptr && *named != '\0') return named;
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path() / protocol::program_name;
}

// The text as a file in memory, the helper's standard input: it reads it at its own pace and the
// daemon waits on nothing but the helper's end.
base::Result<base::Fd> text_file(std::string_view text) {
  base::Fd file(::memfd_create("orbrand-convert", MFD_CLOEXEC));
  if (!file) return base::system_error(errno);
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t wrote = ::write(file.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return base::system_error(wrote < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return base::system_error(errno);
  return file;
}

}  // namespace

// One call: waiting for its turn, then converting.
struct Conversions::Call {
  std::string bot;
  bool running = false;
  Ending ending = Ending::None;
  base::Fd stop;  // written to end the helper; made when the call's turn comes
};

struct Conversions::State {
  ConversionBounds bounds;
  std::mutex mutex;
  std::condition_variable turns;
  std::list<Call*> calls;  // in the order they came, waiting and running
  // When each bot's last conversion began: the bot that waited longest since goes first, so a bot
  // that keeps asking cannot keep the others out.
  std::map<std::string, std::uint64_t, std::less<>> last_turn;
  std::uint64_t turns_given = 0;
  bool stopping = false;

  std::size_t running(std::string_view bot = {}) const {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call* call) {
      return call->running && (bot.empty() || call->bot == bot);
    }));
  }

  std::uint64_t last_turn_of(std::string_view bot) const {
    const auto found = last_turn.find(bot);
    return found == last_turn.end() ? 0 : found->second;
  }

  // Whether the call is the one to start now: there is room for it, for its bot, and no waiting
  // call that may start has a better claim.
  bool next(const Call& call) const {
    if (running() >= bounds.at_once) return false;
    const Call* best = nullptr;
    for (const Call* other : calls) {
      if (other->running || other->ending != Ending::None || running(other->bot) >= bounds.at_once_per_bot) continue;
      if (best == nullptr || last_turn_of(other->bot) < last_turn_of(best->bot)) best = other;
    }
    return best == &call;
  }

  void end(Call& call, Ending why) {
    call.ending = why;
    if (call.stop) (void)!::eventfd_write(call.stop.get(), 1);
  }
};

Conversions::Conversions(ConversionBounds bounds) : state_(std::make_unique<State>()) { state_->bounds = bounds; }

Conversions::~Conversions() = default;

const ConversionBounds& Conversions::bounds() const { return state_->bounds; }

base::Result<void> Conversions::make(std::string_view bot, std::string_view kind, std::string_view text,
                                     const std::vector<std::string>& totals, const std::filesystem::path& target) {
  Job job{.kind = std::string(kind), .name = target.filename().string(), .input = text};
  for (const auto& total : totals) job.more.push_back(std::string(protocol::total_option) + total);
  job.folder = base::Fd(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!job.folder) return base::system_error(errno);
  TRY(run(bot, std::move(job)));
  return {};
}

base::Result<std::string> Conversions::read(std::string_view bot, std::string_view name, std::string_view heading,
                                            std::string_view bytes) {
  Job job{.kind = std::string(protocol::read_kind), .name = std::string(name), .input = bytes};
  job.more.push_back(std::string(protocol::heading_option) + std::string(heading));
  return run(bot, std::move(job));
}

base::Result<std::string> Conversions::run(std::string_view bot, Job job) {
  const auto& bounds = state_->bounds;
  Call call;
  call.bot = std::string(bot);
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) return not_made(Ending::Stopping);
    state_->calls.push_back(&call);
    const auto deadline = Clock::now() + bounds.wait;
    const bool turn = state_->turns.wait_until(lock, deadline, [&] {
      return call.ending != Ending::None || state_->next(call);
    });
    if (turn && call.ending == Ending::None) {
      call.stop = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!call.stop) {
        state_->calls.remove(&call);
        return base::system_error(errno);
      }
      call.running = true;
      state_->last_turn[call.bot] = ++state_->turns_given;
    }
  }
  // Whatever happens below, the call leaves the list and the next one may start.
  struct Leave {
    State& state;
    Call& call;
    ~Leave() {
      {
        const std::lock_guard lock(state.mutex);
        state.calls.remove(&call);
      }
      state.turns.notify_all();
    }
  } leave{*state_, call};
  const auto ended = [&]() -> std::optional<base::Error> {
    const std::lock_guard lock(state_->mutex);
    if (call.ending == Ending::None) return std::nullopt;
    return not_made(call.ending);
  };
  if (!call.running) {
    if (auto why = ended()) return std::move(*why);
    return base::fail("Orbrand is making other documents (" + std::to_string(bounds.at_once) + " at once, " +
                      std::to_string(bounds.at_once_per_bot) + " of each bot): try again in a moment");
  }

  const bool reading = job.kind == protocol::read_kind;
  const std::string what = reading ? "reading " + job.name : "a ." + job.kind;
  const std::string could_not = reading ? "could not read " + job.name : "could not make a ." + job.kind + " file";
  auto input = text_file(job.input);
  if (!input) return std::move(input).error().context(could_not);
  agent::child::Command command;
  command.program = helper();
  command.clear_env = true;
  command.args = {job.kind,
                  job.name,
                  std::string(protocol::parent_option) + std::to_string(::getpid()),
                  std::string(protocol::memory_option) + std::to_string(bounds.memory),
                  std::string(protocol::seconds_option) + std::to_string(bounds.time.count()),
                  std::string(protocol::file_size_option) + std::to_string(bounds.file_size)};
  command.args.insert(command.args.end(), job.more.begin(), job.more.end());
  if (job.folder) {
    command.hand_off.emplace();
    command.hand_off->fd = std::make_shared<tavik_provider::HandOff::Descriptor>(job.folder.release());
  }
  // A second beyond the processor time, so the helper's own bound speaks first when it is the one.
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(bounds.time) + std::chrono::seconds(1);
  auto ran = agent::child::run(command, wall, {.input = input.value().get(), .stop = call.stop.get()});
  const auto too_long = [&] {
    detail::log()->warn("documents: {} for {} took longer than {} s; it was ended", what, bot, bounds.time.count());
    return base::fail("the document took too long to make: more than " + std::to_string(bounds.time.count()) + " s");
  };
  if (!ran) {
    if (auto why = ended()) return std::move(*why);
    if (ran.error().message() == "timed out") return too_long();
    return std::move(ran).error().context(could_not);
  }
  auto& output = ran.value();
  const int status = output.status.value_or(0);
  if (output.status && WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case protocol::made:
        return std::move(output.out);
      case protocol::refused:
        return base::fail(output.out.empty() ? could_not : output.out);
      case protocol::out_of_memory:
        detail::log()->warn("documents: {} for {} needed more than {} of memory; it was ended", what, bot,
                            size_text(bounds.memory));
        return base::fail("the document is too large to make: it needs more than " + size_text(bounds.memory) +
                          " of memory");
      default:
        break;
    }
  } else if (output.status && WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGXCPU) return too_long();
    if (WTERMSIG(status) == SIGXFSZ)
      return base::fail("the document is too large to make: it would be larger than " + size_text(bounds.file_size));
  }
  // A crash, or the system's own end of it (the out-of-memory killer takes it first).
  detail::log()->warn("documents: orbrand-convert failed at {} for {}: {}", what, bot,
                      output.err.empty() ? "status " + std::to_string(status) : output.err);
  return base::fail(could_not);
}

void Conversions::stop(std::string_view bot) {
  {
    const std::lock_guard lock(state_->mutex);
    for (Call* call : state_->calls)
      if (call->bot == bot && call->ending == Ending::None) state_->end(*call, Ending::Interrupted);
  }
  state_->turns.notify_all();
}

void Conversions::stop_all() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (Call* call : state_->calls)
      if (call->ending == Ending::None) state_->end(*call, Ending::Stopping);
  }
  state_->turns.notify_all();
}

std::size_t Conversions::running() const {
  const std::lock_guard lock(state_->mutex);
  return state_->running();
}

std::size_t Conversions::waiting() const {
  const std::lock_guard lock(state_->mutex);
  return state_->calls.size() - state_->running();
}

}  // namespace orbrand_engine::documents
