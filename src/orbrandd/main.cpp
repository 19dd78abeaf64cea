// orbrandd: the daemon and, given a command word, its command-line client.

#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

int main(int, char**) {
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL overrides the default
  spdlog::info("orbrandd {}", ORBRAND_VERSION);
  return 0;
}
