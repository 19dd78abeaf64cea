// orbrandd-testing: orbrandd for the end-to-end tests, built beside it and never installed. In
// serve mode the test mailbox's connector slot holds the test connector described by the JSON
// file named in ORBRAND_TEST_CONNECTOR. With ORBRAND_TEST_GATEWAY naming a file, the started
// daemon writes its tool gateway's URL and a token for the bot ORBRAND_TEST_BOT there (two
// lines), so a test can reach that bot's tools as an agent would. A key in ORBRAND_TEST_PACK_KEY
// (64 hexadecimal digits) is trusted as the pack publisher "Test publisher".

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/entry.hpp"
#include "orbrandd/serve.hpp"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Written whole under another name first, so a reader never sees half of it.
void write_gateway_file(const std::filesystem::path& path, const std::string& text) {
  const auto part = std::filesystem::path(path.string() + ".part");
  {
    std::ofstream out(part, std::ios::trunc);
    out << text;
  }
  std::error_code ignored;
  std::filesystem::rename(part, path, ignored);
}

base::Result<orbrandd::ServeOptions> test_serve_options() {
  orbrandd::ServeOptions options;
  if (const auto key = environment("ORBRAND_TEST_PACK_KEY"); !key.empty())
    orbrand_ipc_testing::trust_publisher("Test publisher", key);
  if (const auto description = environment("ORBRAND_TEST_CONNECTOR"); !description.empty()) {
    auto connector = orbrand_connectors::testing::TestConnector::from_file(description);
    if (!connector) return std::move(connector).error().context("reading the test connector " + description);
    options.start.in_slot["testpost"] = std::move(connector).value();
  }
  if (const auto file = environment("ORBRAND_TEST_GATEWAY"); !file.empty()) {
    options.operations = [file, bot = environment("ORBRAND_TEST_BOT")](std::shared_ptr<orbrandd::Engine> engine) {
      write_gateway_file(file, engine->gateway().url() + "\n" + engine->gateway().issue(bot) + "\n");
      return orbrandd::engine_operations(std::move(engine));
    };
  }
  return options;
}

// ORBRAND_TEST_LOGIN_SHELL_SECONDS: how long the login shell may take, so that a test can hold
// its answer back for as long as it needs on a slow machine.
orbrandd::LoginPathOptions login_path_options() {
  orbrandd::LoginPathOptions options;
  if (const auto seconds = environment("ORBRAND_TEST_LOGIN_SHELL_SECONDS"); !seconds.empty())
    options.limit = std::chrono::seconds(std::stoi(seconds));
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  return orbrandd::entry(argc, argv, &test_serve_options, login_path_options());
}
