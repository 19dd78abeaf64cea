/*
 * Puts questions about a bot's mail to the mail connectors through one shared helper,
 * first_answer. A question is a lambda that calls the connector method of the same name, and the
 * helper gets the connectors, that lambda and the type of the answer. Which connector's answer
 * counts is therefore settled in the helper and not here. Nothing is kept between calls.
 */
#include "orbrand_engine/mail_questions.hpp"

namespace orbrand_engine::mail_questions {

using orbrand_connectors::Connector;

Answer<std::vector<orbrand_connectors::MailHit>> find_mail(const MailConnectors& mail, std::string_view bot,
                                                           const orbrand_connectors::MailSearch& search,
                                                           std::uint32_t limit) {
  // The lambda holds its arguments by reference, as do those of the other questions below. That is
  // enough while it is called before first_answer returns; it must not be stored for later, as the
  // references end with this call.
  return first_answer<std::vector<orbrand_connectors::MailHit>>(
      mail, [&](const Connector& c) { return c.find_mail(bot, search, limit); });
}

Answer<orbrand_connectors::Attachment> attachment(const MailConnectors& mail, std::string_view bot,
                                                  std::string_view message_id, std::string_view file_name) {
  return first_answer<orbrand_connectors::Attachment>(
      mail, [&](const Connector& c) { return c.attachment(bot, message_id, file_name); });
}

Answer<std::vector<base::Instant>> new_mail(const MailConnectors& mail, std::string_view bot, base::Instant since) {
  return first_answer<std::vector<base::Instant>>(mail, [&](const Connector& c) { return c.new_mail(bot, since); });
}

Answer<orbrand_connectors::MessageFate> message_fate(const MailConnectors& mail, std::string_view bot,
                                                     std::string_view message_id) {
  return first_answer<orbrand_connectors::MessageFate>(
      mail, [&](const Connector& c) { return c.message_fate(bot, message_id); });
}

Answer<std::vector<orbrand_connectors::Meeting>> meetings(const MailConnectors& mail, std::string_view bot,
                                                          base::Instant from, base::Instant to) {
  return first_answer<std::vector<orbrand_connectors::Meeting>>(
      mail, [&](const Connector& c) { return c.meetings(bot, from, to); });
}

Answer<std::string> create_event(const MailConnectors& mail, std::string_view bot,
                                 const orbrand_connectors::Meeting& meeting) {
  return first_answer<std::string>(mail, [&](const Connector& c) { return c.create_event(bot, meeting); });
}

}  // namespace orbrand_engine::mail_questions
