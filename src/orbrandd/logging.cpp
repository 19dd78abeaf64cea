#include "orbrandd/logging.hpp"

#include <fcntl.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace orbrandd {
namespace {
constexpr const char* origin = "orbrandd";
}

std::shared_ptr<spdlog::logger> log() {
  if (auto existing = spdlog::get(origin)) return existing;
  // Not installed (a test without a capture): a copy of the default logger under our name.
  static std::mutex making;
  std::lock_guard lock(making);
  if (auto existing = spdlog::get(origin)) return existing;
  auto made = spdlog::default_logger()->clone(origin);
  spdlog::register_logger(made);
  return made;
}

spdlog::color_mode color_mode(std::optional<std::string_view> style) {
  if (style == "always") return spdlog::color_mode::always;
  if (style == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

void install_logger() {
  const char* style = std::getenv("ORBRAND_LOG_STYLE");
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      color_mode(style ? std::optional<std::string_view>(style) : std::nullopt));
  auto logger = std::make_shared<spdlog::logger>(origin, std::move(sink));
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %n: %v");
  spdlog::drop(origin);
  spdlog::set_default_logger(logger);  // also registers it under its name
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL overrides the default
}

void redirect_output_to_log_file(const std::filesystem::path& home) {
  const auto folder = home / "logs";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return;
  // Logs name the user's mail, bots and errors: the user's alone, also a log made before with
  // wider rights, and also in a copy of the home that no longer sits in a private folder.
  const int fd = ::open((folder / "orbrandd.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) ::close(fd);  // a closed standard stream may have handed out 1 or 2
}

}  // namespace orbrandd
