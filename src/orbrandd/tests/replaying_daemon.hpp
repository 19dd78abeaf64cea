#pragma once
// The real daemon with the several-tool stand-in of replays (replay_tavik.py), and what the tests
// of replays, rehearsals and shadow mode read from it: the notices of a bot's thread, the end of
// its runs, the stand-in's logs and the socket client.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_ipc/paths.hpp"
#include "tavik_daemon.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<nlohmann::ordered_json> json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

struct ReplayingDaemon : TavikDaemon {
  ReplayingDaemon(const nlohmann::ordered_json& lists, const char* webhook_port)
      : TavikDaemon(lists, webhook_port, "replay_tavik.py") {}

  // The notices of the bot's thread that hold `text`, oldest first.
  std::string notices(const std::string& bot, const std::string& text) {
    return sql("SELECT json_extract(content, '$.text') FROM transcript_items WHERE thread_id IN (SELECT id FROM "
               "threads WHERE bot_id = '" + bot + "') AND content LIKE '%" + text + "%' ORDER BY seq;");
  }
  // Waits (a bounded while) until the bot's thread has a notice holding `text`.
  std::string wait_notice(const std::string& bot, const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      auto found = notices(bot, text);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  bool wait_idle(const std::string& bot) {
    for (int i = 0; i < 600; ++i) {
      if (sql("SELECT count(*) FROM runs WHERE bot_id = '" + bot + "' AND ended_at IS NULL;") == "0\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A new bot of the agent made over the socket; its id, empty when the daemon refused.
  std::string create_bot(const std::string& name, const std::string& agent) {
    const nlohmann::ordered_json request = {
        {"id", 1},
        {"method", "create_bot"},
        {"params", {{"name", name}, {"role", ""}, {"instructions", ""}, {"agent", agent}}}};
    const auto made = client({"send:" + request.dump(), "reply:1"});
    const auto at = made.out.find(R"({"kind":"reply")");
    if (made.exit_code != 0 || at == std::string::npos) return "";
    const auto line = nlohmann::ordered_json::parse(made.out.substr(at, made.out.find('\n', at) - at));
    return line.value(nlohmann::ordered_json::json_pointer("/result/data/id"), std::string());
  }
  // The socket client with the steps ("send:…", "reply:N", …).
  testing_support::RunOutput client(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (testing_support::source_dir() / "src/orbrandd/tests/socket_client.py").string(),
                                     orbrand_ipc::socket_path().string(),
                                     (testing_support::source_dir() / "src/orbrand-ipc/tests/golden/events.jsonl").string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return testing_support::run(argv);
  }
};

}  // namespace orbrandd_test
