// How fast the helper recognises, measured against Debian's own pocketsphinx_continuous on the
// same recording in the same run, and what listening to a quiet room costs.
//
//   real_time_factor   decode time over the recording's 2.8 s (good: well under 1 on one core)
//   vs_continuous      that factor over pocketsphinx_continuous's (good: within 1.2)
//   core_share         processor time over wall time while listening to 10 s of quiet (good: < 0.1)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_listen/file_source.hpp"
#include "orbrand_listen/listener.hpp"
#include "orbrand_listen/output.hpp"
#include "orbrand_listen/pocketsphinx_recogniser.hpp"

extern char** environ;

namespace {

using namespace orbrand_listen;
using Seconds = std::chrono::duration<double>;
namespace fs = std::filesystem;

const fs::path model = english_model_folder;
const fs::path recording = "/usr/share/pocketsphinx/test/data/goforward.raw";
double continuous_factor = 0;  // pocketsphinx_continuous's, measured first

double recording_seconds() {
  return static_cast<double>(fs::file_size(recording)) / sizeof(std::int16_t) / sample_rate;
}

// Wall time of one pocketsphinx_continuous run over a file, its output thrown away.
double continuous_seconds(const fs::path& file) {
  const std::string hmm = (model / "en-us").string(), lm = (model / "en-us.lm.bin").string(),
                    dict = (model / "cmudict-en-us.dict").string(), input = file.string();
  const char* argv[] = {"/usr/bin/pocketsphinx_continuous", "-infile", input.c_str(), "-hmm", hmm.c_str(), "-lm",
                        lm.c_str(), "-dict", dict.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto began = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Seconds(Clock::now() - began).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// pocketsphinx_continuous loads the model on every run; its decoding time is its time over the
// recording less its time over a file without sound.
void PocketsphinxContinuous(benchmark::State& state) {
  const fs::path empty = fs::temp_directory_path() / ("orbrand-listen-bench-" + std::to_string(::getpid()) + ".raw");
  std::ofstream{empty};
  std::vector<double> decode, start;
  for (auto _ : state) {
    decode.push_back(continuous_seconds(recording));
    start.push_back(continuous_seconds(empty));
  }
  fs::remove(empty);
  continuous_factor = std::max(0.0, median(decode) - median(start)) / recording_seconds();
  state.counters["real_time_factor"] = continuous_factor;
  state.counters["model_load_s"] = median(start);
}

double processor_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Spent {
  double wall = 0;
  double processor = 0;
};

// Dictations with the real recogniser, one per iteration, over a fresh source each; their lines
// go nowhere and standard input stays open, so only the timing rules or the sound's end stop them.
Spent dictations(benchmark::State& state, const std::function<std::unique_ptr<AudioSource>()>& source,
                 const Timing& timing) {
  Spent spent;
  auto opened = open_pocketsphinx(model);
  int input[2];
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!opened.recogniser || sink < 0 || ::pipe2(input, O_CLOEXEC) != 0) {
    state.SkipWithError("no model, or no descriptors");
    return spent;
  }
  for (auto _ : state) {
    auto sound = source();
    Output output(sink, {});
    Listener listener(*sound, *opened.recogniser, output, input[0], timing);
    const double used = processor_seconds();
    const auto began = Clock::now();
    listener.run();
    spent.wall += Seconds(Clock::now() - began).count();
    spent.processor += processor_seconds() - used;
  }
  ::close(sink);
  ::close(input[0]);
  ::close(input[1]);
  return spent;
}

void DecodeRecording(benchmark::State& state) {
  // The recording is read as fast as the decoder takes it, so no pause rule may cut it short.
  const Timing patient{.pause = std::chrono::minutes(10), .limit = std::chrono::minutes(10),
                       .closer_delay = std::chrono::minutes(10)};
  const Spent spent = dictations(state, [] { return open_file_source(recording); }, patient);
  const double factor = spent.wall / static_cast<double>(state.iterations()) / recording_seconds();
  state.counters["real_time_factor"] = factor;
  if (continuous_factor > 0) state.counters["vs_continuous"] = factor / continuous_factor;
}

// A quiet room: a few steps of noise, delivered at the pace a microphone delivers it.
class QuietRoom : public AudioSource {
 public:
  ReadResult read(std::span<std::int16_t> buffer) override {
    next_ += std::chrono::microseconds(1'000'000 * buffer.size() / sample_rate);
    std::this_thread::sleep_until(next_);
    if (stopped_) return {};
    for (auto& sample : buffer) sample = static_cast<std::int16_t>(noise_(random_));
    return {.frames = buffer.size(), .failure = std::nullopt};
  }
  void stop() override { stopped_ = true; }

 private:
  Clock::time_point next_ = Clock::now();
  std::minstd_rand random_{86};
  std::uniform_int_distribution<int> noise_{-8, 8};
  std::atomic<bool> stopped_ = false;
};

void ListenToQuiet(benchmark::State& state) {
  const Timing ten_seconds{.limit = std::chrono::seconds(10)};
  const Spent spent = dictations(state, [] { return std::make_unique<QuietRoom>(); }, ten_seconds);
  state.counters["core_share"] = spent.processor / spent.wall;
}

BENCHMARK(PocketsphinxContinuous)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodeRecording)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ListenToQuiet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
