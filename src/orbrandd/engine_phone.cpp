// The paired phone in the engine: pairing and the paired keys, the replies the listener brings
// (plain and signed decisions, pairings, chat to a bot) and the answer of a turn the phone began.

#include <algorithm>
#include <array>
#include <spdlog/spdlog.h>

#include "base/utf8.hpp"

#include "orbrand_engine/local_model.hpp"
#include "orbrand_engine/notify.hpp"
#include "orbrand_engine/phone_listener.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/response.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "turn_parts.hpp"

namespace orbrandd {

namespace phone = orbrand_engine::phone;
using turns::text_of;

namespace {

// The names are picked by the enum's numeric value, so their order has to follow ActionStatus. A
// value past the ninth reads "Unknown" instead of indexing outside the array.
std::string_view status_name(orbrand_ipc::ActionStatus status) {
  static constexpr std::array<std::string_view, 9> names = {"Pending", "Scheduled", "Simulated", "Executing", "Done",
                                                            "Failed",  "Rejected",  "Uncertain", "Expired"};
  const auto index = static_cast<std::size_t>(status);
  return index < names.size() ? names[index] : std::string_view("Unknown");
}

// Only A to Z are folded: "MAIL" equals "mail", but "Ä" and "ä" stay different. The sizes are
// compared first because this form of std::equal reads as many characters from b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

base::Result<orbrand_ipc::response::PhonePairing> Engine::pair_phone() {
  auto pairing = TRY(phone_state_->pair());
  return orbrand_ipc::response::PhonePairing{std::move(pairing.url), pairing.until};
}

void Engine::phone_paired(const std::string& key, const std::string& mac, const std::string& name) {
  phone_state_->paired(key, mac, name);
}

std::vector<phone::PhoneKey> Engine::phone_keys() { return phone_state_->keys(); }

base::Result<void> Engine::save_phone_keys(const std::vector<phone::PhoneKey>& keys) {
  return phone_state_->save(keys);
}

// Creates the state that the other phone methods here use without a null check, so it has to run
// before them. A second call keeps the same object and loads it again.
void Engine::load_phones() {
  if (!phone_state_) phone_state_ = std::make_shared<phone::PhoneState>(shared_);
  phone_state_->load();
}

base::Result<std::vector<orbrand_ipc::PhoneInfo>> Engine::phones() { return phone_state_->phones(); }

base::Result<std::vector<orbrand_ipc::PhoneInfo>> Engine::remove_phone(const std::string& id) {
  return phone_state_->remove(id);
}

std::optional<phone::Signed> Engine::phone_signed(const std::string& id, const std::string& signature,
                                                  const std::string& payload) {
  return phone_state_->check_signed(id, signature, payload);
}

base::Result<bool> Engine::phone_chat(std::optional<bool> on) { return phone_state_->chat(on); }

// Expects "bot: message" and splits at the first colon, so "Clerk: note: call back" gives the bot
// "Clerk" the message "note: call back". With no colon, an unknown name or nothing after the
// colon, the phone is sent the bots' names instead.
void Engine::from_phone(const std::string& text) {
  const auto allowed = phone_chat(std::nullopt);
  // Passing no value asks for the setting without giving a new one. A setting that cannot be read
  // counts as off.
  if (!allowed || !allowed.value()) {
    log()->info("a message from the phone, but the phone may not write to the bots");
    return;
  }
  auto bots = with_store([](orbrand_store::Store& store) { return store.bots(); });
  const std::vector<orbrand_ipc::Bot> all = bots ? std::move(bots).value() : std::vector<orbrand_ipc::Bot>{};

  // Points into the list above, which therefore has to stay alive and unchanged until the last use
  // of target.
  const orbrand_ipc::Bot* target = nullptr;
  std::string message;
  if (const auto colon = text.find(':'); colon != std::string::npos) {
    const auto name = base::utf8::trim_white_space(std::string_view(text).substr(0, colon));
    for (const auto& bot : all)
      if (same_name(name, bot.name)) target = &bot;  // the last in the store's order
    message = std::string(base::utf8::trim_white_space(std::string_view(text).substr(colon + 1)));
  }
  const auto push = [&](std::string body) {
    shared_->notifier()->send_to_phone({"Orbrand", std::move(body), std::nullopt});
  };
  if (!target || message.empty()) {
    std::string names;
    for (const auto& bot : all) names += (names.empty() ? "" : ", ") + bot.name;
    push(text_of("daemon.phone.which_bot", {{"bots", names}}));
    return;
  }
  const std::string bot = target->id;
  if (auto noticed = turns::append_notice(*shared_, bot, text_of("daemon.phone.from_phone"), false); !noticed)
    log()->warn("phone: {}", noticed.error().to_string());
  // Marked before the message is sent, so that a turn that ends at once already finds the bot
  // marked. A failed send takes the mark back and tells the phone why.
  phone_turns_.lock()->insert(bot);
  if (auto sent = send_with(bot, message, {}); !sent) {
    phone_turns_.lock()->erase(bot);
    push(target->name + ": " + sent.error().to_string());
  }
}

// Sorts one incoming text by kind; one that cannot be read as a reply is dropped silently. Plain
// approvals, rejections and chat count only while no phone is paired; after that, decisions and
// chat have to come as signed replies, which end in the same decide_it and from_phone.
void Engine::phone_reply(const orbrand_engine::notify::ReplyMessage& incoming) {
  const auto reply = phone::read_reply(incoming.text);
  if (!reply) return;
  const bool paired = shared_->notifier()->paired().load();
  const auto decide_it = [&](const std::string& id, bool approve) {
    auto decided = decide(id, approve, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::Phone);
    if (decided)
      log()->info("decided {} from the phone: {}", id, status_name(decided.value().status));
    else
      log()->info("phone reply for {}: {}", id, decided.error().to_string());
  };
  // Logs the refusal as well as answering whether there is one, so it is called only for a reply
  // that really is unsigned.
  const auto unsigned_refused = [&] {
    if (paired) log()->warn("phone: an unsigned reply was refused, as a phone is paired");
    return paired;
  };
  if (const auto* approve = std::get_if<phone::Approve>(&*reply)) {
    if (!unsigned_refused()) decide_it(approve->id, true);
  } else if (const auto* reject = std::get_if<phone::Reject>(&*reply)) {
    if (!unsigned_refused()) decide_it(reject->id, false);
  } else if (const auto* chat = std::get_if<phone::Chat>(&*reply)) {
    if (unsigned_refused()) return;
    // Unsigned chat carries no nonce: what the server replays from an earlier life of the
    // listener would reach the bots again as fresh instructions.
    if (incoming.time && phone_listener_ && *incoming.time < phone_listener_->started().unix_seconds()) {
      log()->info("phone: a message from before the daemon started is not handed to the bots again");
      return;
    }
    from_phone(chat->text);
  } else if (const auto* pair = std::get_if<phone::Pair>(&*reply)) {
    phone_paired(pair->key, pair->mac, pair->name);
  } else if (const auto* signed_reply = std::get_if<phone::SignedReply>(&*reply)) {
    // What is acted on is the checked result, not the raw payload; without a result nothing is
    // decided or said.
    const auto checked = phone_signed(signed_reply->id, signed_reply->signature, signed_reply->payload);
    if (!checked) return;
    if (const auto* say = std::get_if<phone::Say>(&*checked))
      from_phone(say->text);
    else if (const auto* decide_signed = std::get_if<phone::Decide>(&*checked))
      decide_it(decide_signed->id, decide_signed->approve);
  }
}

void Engine::listen_to_phone() {
  // The engine owns the listener, so a strong pointer in the callback would keep both alive for
  // good. weak_from_this also needs an engine already held by a shared_ptr; otherwise the pointer
  // is empty and every message is ignored.
  const std::weak_ptr<Engine> weak = weak_from_this();
  phone_listener_ = std::make_shared<orbrand_engine::notify::PhoneListener>(
      shared_->notifier(), [weak](const orbrand_engine::notify::ReplyMessage& message) {
        if (const auto engine = weak.lock()) engine->phone_reply(message);
      });
}

// Name and last reply are read in one visit to the store. A bot that cannot be read only leaves
// the title empty, and a thread without a reply an empty body, but a failed read of the reply
// sends nothing.
void Engine::reply_to_phone(const std::string& bot) {
  auto read = with_store([&](orbrand_store::Store& store) -> base::Result<std::pair<std::string, std::string>> {
    const auto record = store.bot(bot);
    const auto last = TRY(store.last_reply(bot));
    return std::pair{record ? record.value().name : std::string(), last.value_or("")};
  });
  if (!read) {
    log()->warn("phone: the answer for the phone cannot be read: {}", read.error().to_string());
    return;
  }
  auto [title, body] = std::move(read).value();
  // The summary, when the on-device model gives one, waits on a thread of its own.
  const bool started = phone_replies_.start(
      [shared = shared_, title = std::move(title), body = std::move(body)]() mutable {
        if (orbrand_engine::local_model::local_on(*shared->store()))
          if (auto summary = orbrand_engine::local_model::summary(body)) body = std::move(*summary);
        shared->notifier()->send_to_phone({std::move(title), std::move(body), std::nullopt});
      });
  // The answer is not sent from this thread instead; it is only logged as lost.
  if (!started) log()->warn("phone: no thread to send the answer");
}

}  // namespace orbrandd
