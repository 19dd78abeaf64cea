#include "orbrand_engine/startup.hpp"

#include <spdlog/spdlog.h>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_engine/keep_awake.hpp"
#include "log.hpp"

namespace orbrand_engine {
namespace startup {

base::Result<void> repair(orbrand_store::Store& store) {
  const auto interrupted = TRY(store.interrupt_running());
  TRY(store.interrupt_runs());
  TRY(store.requeue_delegations());
  if (!interrupted.empty())
    detail::log()->info("{} bot(s) were interrupted by the last shutdown", interrupted.size());
  return {};
}

base::Result<void> read_language(orbrand_store::Store& store) {
  if (const auto code = TRY(store.setting("language")))
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::from_code(*code));
  return {};
}

base::Result<std::optional<NtfySettings>> read_ntfy(orbrand_store::Store& store) {
  const auto text = TRY(store.setting("ntfy"));
  if (!text) return std::optional<NtfySettings>();
  auto settings = base::json::read<NtfySettings>(*text);
  if (!settings) return std::optional<NtfySettings>();
  return std::optional<NtfySettings>(std::move(settings).value());
}

bool testpost_available(orbrand_store::SharedStore& store, std::string_view bot) {
  auto locked = store.lock();
  for (const std::string_view mail : {"gmail", "outlook", "applemail"}) {
    const auto connection = locked->connection(bot, mail);
    if (!connection || connection.value()) return false;
  }
  return true;
}

}  // namespace startup

base::Result<void> set_language(orbrand_store::SharedStore& store, std::string_view code) {
  const auto lang = orbrand_i18n::Lang::from_code(code);
  TRY(store.lock()->set_setting("language", std::string(lang.code())));
  orbrand_i18n::CURRENT.set(lang);
  return {};
}

base::Result<bool> keep_awake(orbrand_store::SharedStore& store, KeepAwake& child, std::optional<bool> choice) {
  if (choice && !*choice) TRY(store.lock()->set_setting("keep_awake", std::nullopt));
  const bool wanted = choice ? *choice : TRY(store.lock()->setting("keep_awake")).has_value();
  const bool held = TRY(child.apply(wanted));
  // A yes is kept only once the lock is held: a refused one must not read as on afterwards.
  if (choice && *choice) TRY(store.lock()->set_setting("keep_awake", std::string("1")));
  return held;
}

}  // namespace orbrand_engine
