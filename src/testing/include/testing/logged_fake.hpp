#pragma once
// A fake on the scriptable HTTP fake (tests/fakes/http_fake.py and those built on it) started with
// `--log`, so the test reads every request it answered: one JSON text a request (method, path
// with the query, headers, body, status), oldest first.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fake_service.hpp"

namespace testing_support {

struct LoggedFake {
  std::filesystem::path log;
  FakeService service;

  // The log is a new file in `folder`.
  LoggedFake(const std::filesystem::path& folder, const std::string& name, std::vector<std::string> args = {})
      : log(fresh(folder, name)), service(name, with_log(std::move(args), log)) {}

  std::string url() const { return service.url(); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static std::filesystem::path fresh(const std::filesystem::path& folder, const std::string& name) {
    static std::atomic<int> made{0};
    return folder / (name + "-requests-" + std::to_string(++made) + ".jsonl");
  }
  static std::vector<std::string> with_log(std::vector<std::string> args, const std::filesystem::path& log) {
    args.push_back("--log");
    args.push_back(log.string());
    return args;
  }
};

}  // namespace testing_support
