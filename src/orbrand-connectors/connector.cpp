// The defaults of the connector interface: what a connector with nothing to say answers.

#include "orbrand_connectors/connector.hpp"

#include <utility>

namespace orbrand_connectors {

// Moves the text out of whichever alternative is held, so the outcome is spent afterwards; that is
// why it can only be called on an rvalue. The cast hands std::visit the variant base itself.
std::string Outcome::into_text() && {
  return std::visit([](auto& o) { return std::move(o.text); }, static_cast<Variant&>(*this));
}

// The lambda names its return type because plain `auto` would return a copy and leave the
// reference dangling. The reference lasts no longer than the outcome.
const std::string& Outcome::text() const noexcept {
  return std::visit([](const auto& o) -> const std::string& { return o.text; }, variant());
}

bool Connector::available_for(std::string_view) const { return true; }

std::optional<ActionClass> Connector::class_of(std::string_view, std::string_view, const base::json::Value&) const {
  return std::nullopt;
}

std::optional<std::string> Connector::refuse(std::string_view, std::string_view, const base::json::Value&) const {
  return std::nullopt;
}

bool Connector::always_ask(std::string_view) const { return false; }

bool Connector::undoable(std::string_view) const { return true; }

// Hands back a copy of the arguments, unchanged.
base::json::Value Connector::prepare(std::string_view, std::string_view, const base::json::Value& args) const {
  return args;
}

// Answers nullopt and not an empty list, so that having no mail search stays distinct from a
// search that found nothing.
ServiceAnswer<std::vector<MailHit>> Connector::find_mail(std::string_view, const MailSearch&, std::uint32_t) const {
  return std::nullopt;
}

ServiceAnswer<Attachment> Connector::attachment(std::string_view, std::string_view, std::string_view) const {
  return std::nullopt;
}

std::optional<std::string> Connector::state_key(std::string_view) const { return std::nullopt; }

ServiceAnswer<std::vector<base::Instant>> Connector::new_mail(std::string_view, base::Instant) const {
  return std::nullopt;
}

ServiceAnswer<MessageFate> Connector::message_fate(std::string_view, std::string_view) const { return std::nullopt; }

ServiceAnswer<std::vector<Meeting>> Connector::meetings(std::string_view, base::Instant, base::Instant) const {
  return std::nullopt;
}

ServiceAnswer<std::string> Connector::create_event(std::string_view, const Meeting&) const { return std::nullopt; }

std::vector<std::string> Connector::recipients(std::string_view, const base::json::Value&) const { return {}; }

// Takes the title from describe(), so it works offline only as far as the connector's describe()
// does.
std::string Connector::title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  return describe(bot, tool, args).title;
}

// Runs call() and keeps only the text, so the caller no longer sees which kind of outcome it was.
// TRY passes an error straight on.
base::Result<std::string> Connector::execute(std::string_view bot, std::string_view tool,
                                             const base::json::Value& args) const {
  auto outcome = TRY(call(bot, tool, args));
  return std::move(outcome).into_text();
}

}  // namespace orbrand_connectors
