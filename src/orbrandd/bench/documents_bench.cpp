// The documents tools' conversions in the real daemon (orbrandd-testing on temporary homes, its bot
// "Scout" called at its tool gateway as its agent would): for each of the heaviest inputs, the time
// of the call, the daemon's resident memory before it, at its peak and after it, and the peak of
// the conversion's helper process, beside the floor of the same text saved as it stands; then four
// calls at once; then the time from SIGTERM to the daemon's end while conversions run. Figures are
// in the counters, in MB and seconds.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_tool_daemon.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM); 0 when the process is gone.
long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line[field.size()] == ':') return std::stol(line.substr(field.size() + 1));
  return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) pids.push_back(child);
  }
  return pids;
}

// While it lives, the highest resident memory of the daemon and of any one of its children, read
// every 5 ms; the daemon's own peak is also its high-water mark, reset at the start.
class Watch {
 public:
  explicit Watch(pid_t daemon) : daemon_(daemon) {
    std::ofstream("/proc/" + std::to_string(daemon) + "/clear_refs") << "5";
    thread_ = std::thread([this] {
      while (!done_) {
        daemon_peak_ = std::max(daemon_peak_.load(), status_kb(daemon_, "VmRSS"));
        for (const pid_t child : children_of(daemon_))
          child_peak_ = std::max(child_peak_.load(), status_kb(child, "VmHWM"));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Watch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double daemon_peak_mb() const { return std::max(daemon_peak_.load(), status_kb(daemon_, "VmHWM")) / 1024.0; }
  double child_peak_mb() const { return child_peak_.load() / 1024.0; }

 private:
  pid_t daemon_;
  std::atomic<bool> done_{false};
  std::atomic<long> daemon_peak_{0}, child_peak_{0};
  std::thread thread_;
};

std::size_t gather(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// documents_save called at the gateway as the bot's agent calls it: the tool's text, or its error.
std::string save(const orbrandd_test::TestToolDaemon& served, const std::string& name, const std::string& content,
                 int id = 1) {
  const nlohmann::json request{{"jsonrpc", "2.0"},
                               {"id", id},
                               {"method", "tools/call"},
                               {"params", {{"name", "documents_save"}, {"arguments", {{"name", name}, {"content", content}}}}}};
  const std::string body = request.dump();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + served.gateway_token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, served.gateway_url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, gather);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  const auto code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return curl_easy_strerror(code);
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("result")) return answer.substr(0, 200);
  return parsed["result"]["content"][0]["text"].get<std::string>();
}

std::string bold_runs() {
  std::string text;
  for (int i = 0; i < 800'000; ++i) text += "**a** ";
  return text;
}

// A report of headings, styled text, links, tables, lists and quotes, just under 5 MB.
std::string report() {
  std::string markdown;
  for (int i = 0;; ++i) {
    const std::string part = "## Avsnitt " + std::to_string(i) +
                             "\n\nTekst med **fet** og *kursiv* skrift, `kode` og en [lenke](https://example.com/" +
                             std::to_string(i) +
                             "). Blåbær og æøå.\n\n| Dato | Beløp | Tekst |\n|---|--:|---|\n| 14.05.2026 | 1 490,00 | "
                             "Taxi |\n| 15.05.2026 | 75 | Kaffe |\n\n- ett\n- to\n  - tre\n\n> sitat\n\n";
    if (markdown.size() + part.size() > 4'900'000) return markdown;
    markdown += part;
  }
}

// 48 kB of Markdown whose one table GitHub's extension pads to 40 million cells.
std::string wide_table() {
  std::string header = "|", separator = "|", rows;
  for (int i = 0; i < 2000; ++i) header += "a|", separator += "-|";
  for (int i = 0; i < 20000; ++i) rows += "x\n";
  return header + "\n" + separator + "\n" + rows;
}

// Just under 5 MB of one-digit cells, fifty to a row.
std::string small_cells() {
  std::string row;
  for (int i = 0; i < 50; ++i) row += i == 0 ? "1" : ",1";
  row += "\n";
  std::string csv;
  while (csv.size() + row.size() <= 5'000'000) csv += row;
  return csv;
}

// A bank statement's lines, just under 5 MB.
std::string statement() {
  std::string csv = "Dato;Beløp;Tekst;Kontonummer;KID\n";
  for (int i = 0;; ++i) {
    const std::string line = std::to_string(1 + i % 28) + ".05.2026;" + std::to_string(i % 9000) + " " +
                             std::to_string(100 + i % 900) + "," + std::to_string(10 + i % 90) +
                             ";Varekjøp hos butikk nummer " + std::to_string(i) + ";1234567890" + std::to_string(i % 10) +
                             ";" + std::to_string(100000 + i) + "\n";
    if (csv.size() + line.size() > 4'900'000) return csv;
    csv += line;
  }
}

// One daemon for the single calls and the calls at once, stopped at the program's end.
orbrandd_test::TestToolDaemon* started() {
  static orbrandd_test::TestToolDaemon served;
  static const bool running = served.start({});
  return running ? &served : nullptr;
}

struct Input {
  const char* label;
  const char* name;
  std::string (*content)();
};

const Input inputs[] = {
    {"800,000 bold runs", "Fet.docx", bold_runs},
    {"800,000 bold runs", "Fet.odt", bold_runs},
    {"800,000 bold runs", "Fet.rtf", bold_runs},
    {"a 4.9 MB report", "Rapport.docx", report},
    {"a 4.9 MB report", "Rapport.rtf", report},
    {"a padded wide table", "Bred.docx", wide_table},
    {"5 MB of one-digit cells", "Celler.xlsx", small_cells},
    {"a 4.9 MB bank statement", "Konto.xlsx", statement},
    // The floors: the same texts saved as they stand, which the daemon must take in and write
    // whatever it makes of them.
    {"floor: 800,000 bold runs as text", "Fet.md", bold_runs},
    {"floor: 5 MB of one-digit cells as text", "Celler.csv", small_cells},
};

void set_memory(benchmark::State& state, pid_t daemon, double before, const Watch& watch) {
  state.counters["daemon_before_MB"] = before;
  state.counters["daemon_peak_MB"] = watch.daemon_peak_mb();
  state.counters["daemon_after_MB"] = status_kb(daemon, "VmRSS") / 1024.0;
  state.counters["helper_peak_MB"] = watch.child_peak_mb();
}

void OneConversion(benchmark::State& state) {
  auto* served = started();
  if (served == nullptr) return state.SkipWithError("the daemon did not start");
  const auto& input = inputs[state.range(0)];
  const auto content = input.content();
  const pid_t daemon = served->daemon->pid();
  std::string said;
  for (auto _ : state) {
    const double before = status_kb(daemon, "VmRSS") / 1024.0;
    Watch watch(daemon);
    const auto start = Clock::now();
    said = save(*served, input.name, content);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    watch.stop();
    set_memory(state, daemon, before, watch);
  }
  state.SetLabel(std::string(input.label) + " -> " + input.name + ": " + said.substr(0, 90));
}
BENCHMARK(OneConversion)->DenseRange(0, std::size(inputs) - 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Four calls of the bot at once, as the agent may make them; the time is the last one's.
void FourAtOnce(benchmark::State& state) {
  auto* served = started();
  if (served == nullptr) return state.SkipWithError("the daemon did not start");
  const auto& input = inputs[state.range(0)];
  const auto content = input.content();
  const pid_t daemon = served->daemon->pid();
  std::vector<std::string> said(4);
  for (auto _ : state) {
    const double before = status_kb(daemon, "VmRSS") / 1024.0;
    Watch watch(daemon);
    const auto start = Clock::now();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(std::async(std::launch::async, [&, i] { return save(*served, input.name, content, i + 1); }));
    for (int i = 0; i < 4; ++i) said[i] = calls[i].get();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    watch.stop();
    set_memory(state, daemon, before, watch);
  }
  const auto made = std::count_if(said.begin(), said.end(), [](const std::string& text) { return text.starts_with("Saved"); });
  std::string other;
  for (const auto& text : said)
    if (!text.starts_with("Saved")) other = text;
  state.counters["made"] = static_cast<double>(made);
  state.SetLabel(std::string(input.label) + " -> " + input.name + (other.empty() ? "" : "; the others: " + other.substr(0, 90)));
}
BENCHMARK(FourAtOnce)->Arg(0)->Arg(5)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// SIGTERM while conversions of the wide table run (and more wait): the time until the daemon has
// ended, on a daemon of its own.
void SigtermWhileConverting(benchmark::State& state) {
  const auto content = wide_table();
  for (auto _ : state) {
    orbrandd_test::TestToolDaemon served;
    if (!served.start({})) return state.SkipWithError("the daemon did not start");
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(std::async(std::launch::async, [&, i] { return save(served, "Bred.docx", content, i + 1); }));
    const pid_t daemon = served.daemon->pid();
    // Until a helper runs (at most a minute).
    for (int i = 0; i < 6000 && children_of(daemon).empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    const auto helpers = children_of(daemon).size();
    const auto signalled = Clock::now();
    served.daemon->signal(SIGTERM);
    const auto status = served.daemon->wait_exit(120s);
    state.SetIterationTime(std::chrono::duration<double>(served.daemon->ended_at() - signalled).count());
    for (auto& call : calls) call.wait();
    state.counters["helpers_running"] = static_cast<double>(helpers);
    state.counters["exit_status"] = status ? *status : -1;
  }
}
BENCHMARK(SigtermWhileConverting)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
