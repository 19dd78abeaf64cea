// National identity numbers become numbered tokens per bot before text reaches a model, and the
// real numbers are put back where an agent hands a token on.

#include <charconv>
#include <string>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "log.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/redact.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_engine {
namespace {

constexpr std::string_view count_key_prefix = "id_tokens:";

std::string count_key(std::string_view bot) { return std::string(count_key_prefix) + std::string(bot); }

// A plain decimal number with an optional "+"; anything else counts as 0.
std::size_t stored_count(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return count;
}

// Puts back the entries for the tokens in one string.
void restore_text(std::string& text, const std::vector<std::string>& tokens, std::size_t& counter) {
  const auto found = orbrand_gateway::redact::tokens_in(text);
  if (found.empty()) return;
  std::string out;
  std::size_t copied = 0;
  for (const auto& token : found) {
    if (token.n > tokens.size() || tokens[token.n - 1].empty()) continue;
    out.append(text, copied, token.start - copied);
    out += tokens[token.n - 1];
    copied = token.end;
    ++counter;
  }
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

}  // namespace

namespace restore {

base::json::Value walk(const base::json::Value& value, const std::vector<std::string>& tokens, std::size_t& counter) {
  nlohmann::ordered_json copy = base::json::raw(value);
  // An explicit stack rather than recursion: a value built in memory has no depth cap.
  std::vector<nlohmann::ordered_json*> pending{&copy};
  while (!pending.empty()) {
    auto* json = pending.back();
    pending.pop_back();
    if (json->is_string()) {
      restore_text(json->get_ref<std::string&>(), tokens, counter);
    } else if (json->is_array()) {
      for (auto& element : *json) pending.push_back(&element);
    } else if (json->is_object()) {
      for (auto it = json->begin(); it != json->end(); ++it) pending.push_back(&it.value());
    }
  }
  return base::json::from_raw(std::move(copy));
}

}  // namespace restore

Shared::Tokenized Shared::tokenize(std::string_view bot, std::string_view text) {
  {
    auto read = store_->lock()->bot(bot);
    // A bot that cannot be read is tokenized: numbers are never let through on an error.
    if (read && !read.value().redact_ids) return Tokenized{std::string(text), 0};
  }
  const std::string key = count_key(bot);
  const std::string id(bot);
  bool listed = id_tokens_.lock()->contains(id);
  std::size_t placeholders = 0;
  if (!listed) {
    auto stored = store_->lock()->setting(key);
    placeholders = stored ? stored_count(stored.value()) : 0;
  }
  orbrand_gateway::redact::Redacted redacted;
  std::size_t before = 0;
  std::size_t after = 0;
  {
    auto lists = id_tokens_.lock();
    // Made meanwhile by another caller: that list holds, the count just read goes.
    auto [entry, made] = lists->try_emplace(id);
    auto& tokens = entry->second;
    if (made) tokens.numbers.resize(placeholders);
    before = tokens.numbers.size();
    redacted = orbrand_gateway::redact::replace_national_ids(text, [&](std::string_view digits, std::string& out) {
      auto [at, added] = tokens.position.try_emplace(std::string(digits), tokens.numbers.size());
      if (added) tokens.numbers.emplace_back(digits);
      out += orbrand_gateway::redact::token(at->second + 1);
    });
    after = tokens.numbers.size();
  }
  if (after > before) {
    // Two callers may write in either order once the list's lock is gone: a write never lowers
    // the stored count below what another caller already wrote.
    auto store = store_->lock();
    auto stored = store->setting(key);
    const std::size_t known = stored ? stored_count(stored.value()) : 0;
    if (after > known) {
      if (auto saved = store->set_setting(key, std::to_string(after)); !saved)
        detail::log()->warn("keeping how many ID tokens {} was given: {}", id, saved.error().to_log_string());
    }
  }
  return Tokenized{std::move(redacted.text), redacted.count};
}

void Shared::redacted_in_run(std::string_view bot, std::size_t count) {
  const std::string run = run_of(bot).value_or(std::string());
  if (!noticed_runs_.lock()->insert(run).second) return;
  tavik_core::model::Notice notice;
  notice.text = orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.redact.notice", {{"count", count}});
  (void)append(bot, tavik_core::model::ItemContent(std::move(notice)));
}

std::optional<Shared::Restored> Shared::restore(std::string_view bot, const base::json::Value& args) {
  std::size_t counter = 0;
  base::json::Value restored;
  {
    auto lists = id_tokens_.lock();
    auto found = lists->find(std::string(bot));
    if (found == lists->end()) return std::nullopt;
    restored = restore::walk(args, found->second.numbers, counter);
  }
  if (counter == 0) return std::nullopt;
  return Restored{std::move(restored), counter};
}

std::string Shared::redact(std::string_view bot, std::string_view text) {
  auto tokenized = tokenize(bot, text);
  if (tokenized.count > 0) redacted_in_run(bot, tokenized.count);
  return std::move(tokenized.text);
}

std::optional<base::json::Value> Shared::restore_ids(std::string_view bot, const base::json::Value& args) {
  auto restored = restore(bot, args);
  if (!restored) return std::nullopt;
  return std::move(restored->value);
}

}  // namespace orbrand_engine
