// The daemon's lines through the client to the main view on the UI thread: 100,000 lines (item,
// delta and action events as the golden lines write them, and a 200 KB frame every 500th line)
// written by a server on a Unix socket, read and parsed by the connection's reader thread, and
// drained by the view on this thread's event loop. Beside it, in the same run, the same lines
// through read_server_message alone.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace {

constexpr std::size_t line_count = 100000;
constexpr std::size_t frame_every = 500;
constexpr std::size_t frame_bytes = 200 * 1024;

// The lines without their line feeds, and all of them as the daemon writes them.
struct Lines {
  std::vector<std::string> lines;
  std::string stream;
};

const Lines& lines() {
  static const Lines made = [] {
    std::vector<std::string> golden;
    std::ifstream in(std::string(ORBRAND_SOURCE_DIR) + "/src/orbrand-ipc/tests/golden/events.jsonl");
    for (std::string line; std::getline(in, line);) {
      for (const char* kind : {R"("event":"item")", R"("event":"delta")", R"("event":"action")"})
        if (line.find(kind) != std::string::npos) golden.push_back(line);
    }
    if (golden.size() != 3) std::abort();
    // Base64 text of the frame's size, as a screencast picture would be.
    std::string jpeg;
    for (std::size_t i = 0; jpeg.size() < frame_bytes; ++i) jpeg += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkr"[i % 44];
    const std::string frame = R"({"kind":"event","event":"frame","bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","jpeg":")" +
                              jpeg + R"(","width":1280,"height":800})";
    Lines out;
    for (std::size_t i = 0; i < line_count; ++i)
      out.lines.push_back(i % frame_every == frame_every - 1 ? frame : golden[i % golden.size()]);
    for (const auto& line : out.lines) {
      out.stream += line;
      out.stream += '\n';
    }
    return out;
  }();
  return made;
}

void read_server_message_alone(benchmark::State& state) {
  const auto& input = lines();
  for (auto _ : state) {
    for (const auto& line : input.lines) {
      auto message = orbrand_ipc::read_server_message(line);
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * line_count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.stream.size()));
}

// A daemon that accepts one connection, waits for the word, writes every line and keeps the
// connection open until told to end.
class Server {
 public:
  explicit Server(const std::filesystem::path& socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    std::filesystem::remove(socket);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      std::abort();
    thread_ = std::thread([this] {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      while (!go_.load()) std::this_thread::yield();
      const std::string& stream = lines().stream;
      std::size_t written = 0;
      while (written < stream.size()) {
        const ssize_t sent = ::send(connection, stream.data() + written, stream.size() - written, MSG_NOSIGNAL);
        if (sent <= 0) break;
        written += static_cast<std::size_t>(sent);
      }
      while (!end_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::close(connection);
    });
  }
  ~Server() {
    end_.store(true);
    thread_.join();
    ::close(listener_);
  }
  void go() { go_.store(true); }

 private:
  int listener_ = -1;
  std::atomic<bool> go_{false};
  std::atomic<bool> end_{false};
  std::thread thread_;
};

// The processor time the connection's reader thread has used, from /proc.
double reader_cpu_seconds() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "orbrandd-reader") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14 || index == 15) ticks += std::stod(field);  // utime, stime
      if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

void client_to_ui_thread(benchmark::State& state) {
  lines();
  const auto folder = std::filesystem::temp_directory_path() / ("orbrand-client-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto socket = folder / "orbrandd.sock";
  ::setenv("ORBRAND_SOCKET", socket.c_str(), 1);
  double reader_seconds = 0;
  for (auto _ : state) {
    Server server(socket);
    orbrand::client::ConnectOptions options;
    options.app_dir = folder;  // holds no orbrandd: a silent socket would fail at once
    orbrand::ViewModel view(options);
    while (view.link() == "connecting") QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (view.link() != "connected") {
      state.SkipWithError("the view did not connect");
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    server.go();
    while (view.view().messages() < line_count) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    reader_seconds += reader_cpu_seconds();
  }
  // The reader's own processor time per run, to set beside the reader alone's CPU column.
  state.counters["reader_cpu_ms"] = 1000 * reader_seconds / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * line_count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines().stream.size()));
  std::filesystem::remove_all(folder);
}

BENCHMARK(read_server_message_alone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(client_to_ui_thread)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QThreadPool::globalInstance()->waitForDone();
  return 0;
}
