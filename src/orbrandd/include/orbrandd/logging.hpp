#pragma once
// The process's log: lines on standard error (time, level, origin, message), the level from
// SPDLOG_LEVEL (default info), colour from ORBRAND_LOG_STYLE ("always", "never", else only on a
// terminal). The daemon, its command line and the app read the same two variables.

#include <spdlog/common.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace spdlog {
class logger;
}

namespace orbrandd {

// The logger of the daemon's entry, server and connections, origin "orbrandd". Looked up by
// name on every call, so a test's capture registered under that name receives the lines.
std::shared_ptr<spdlog::logger> log();

// The colour choice for a value of ORBRAND_LOG_STYLE (none: unset).
spdlog::color_mode color_mode(std::optional<std::string_view> style);

// Installs the process-wide logger once, before anything logs: registered as "orbrandd" and
// made spdlog's default, so the libraries' loggers (cloned from the default) write alike.
void install_logger();

// Serve mode with ORBRAND_LOG_TO_FILE set: standard output and error are appended to
// `<home>/logs/orbrandd.log`. Runs before the logger exists, so a failure is silent and output
// stays where it was.
void redirect_output_to_log_file(const std::filesystem::path& home);

}  // namespace orbrandd
