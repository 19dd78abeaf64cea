#pragma once
// The engine's one place for questions about a bot's mailbox and calendar: the mail connectors
// are asked in their order (gmail, outlook, applemail, testpost) and the first answer that is
// not none counts. An error is an answer: the connectors after it are not asked.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine::mail_questions {

using MailConnectors = std::vector<std::shared_ptr<orbrand_connectors::Connector>>;
template <class T>
using Answer = orbrand_connectors::ServiceAnswer<T>;

// Asks each connector in turn until one answers.
template <class T, class Ask>
Answer<T> first_answer(const MailConnectors& mail, const Ask& ask) {
  for (const auto& connector : mail) {
    Answer<T> answer = ask(*connector);
    if (answer) return answer;
  }
  return std::nullopt;
}

Answer<std::vector<orbrand_connectors::MailHit>> find_mail(const MailConnectors& mail, std::string_view bot,
                                                           const orbrand_connectors::MailSearch& search,
                                                           std::uint32_t limit);
Answer<orbrand_connectors::Attachment> attachment(const MailConnectors& mail, std::string_view bot,
                                                  std::string_view message_id, std::string_view file_name);
Answer<std::vector<base::Instant>> new_mail(const MailConnectors& mail, std::string_view bot, base::Instant since);
Answer<orbrand_connectors::MessageFate> message_fate(const MailConnectors& mail, std::string_view bot,
                                                     std::string_view message_id);
Answer<std::vector<orbrand_connectors::Meeting>> meetings(const MailConnectors& mail, std::string_view bot,
                                                          base::Instant from, base::Instant to);
Answer<std::string> create_event(const MailConnectors& mail, std::string_view bot,
                                 const orbrand_connectors::Meeting& meeting);

}  // namespace orbrand_engine::mail_questions
