/*
 * Builds the error for an argument value that does not fit, in the caller's language. A Takes
 * value selects a message key, the text under that key says what was expected, and that text is
 * then set into an outer sentence beside the word and the value. One overload makes a new error
 * from the sentence, the other wraps it around an error that already exists.
 */
#include "orbrandd/wrong_value.hpp"

#include "orbrand_i18n/lookup.hpp"

namespace orbrandd {

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a new Takes
// value that has no key here.
std::string_view key_of(Takes takes) {
  switch (takes) {
    case Takes::tokens: return "daemon.arguments.tokens";
    case Takes::dollars: return "daemon.arguments.dollars";
    case Takes::on_off: return "daemon.arguments.on_off";
    case Takes::action_class: return "daemon.arguments.action_class";
    case Takes::service: return "daemon.arguments.service";
    case Takes::token_service: return "daemon.arguments.token_service";
    case Takes::month: return "daemon.arguments.month";
    case Takes::date: return "daemon.arguments.date";
    case Takes::month_begun: return "daemon.arguments.month_begun";
    case Takes::day_begun: return "daemon.arguments.day_begun";
    case Takes::end_date: return "daemon.arguments.end_date";
    case Takes::address: return "daemon.arguments.address";
    case Takes::domain: return "daemon.arguments.domain";
    case Takes::confidential: return "daemon.arguments.confidential";
    case Takes::option: return "daemon.arguments.option";
    case Takes::no_option: return "daemon.arguments.no_option";
    case Takes::no_value: return "daemon.arguments.no_value";
    case Takes::one_too_many: return "daemon.arguments.one_too_many";
  }
  // Reached only by a number outside the enumerators; it still yields a real key.
  return "daemon.arguments.on_off";
}

}  // namespace

std::string wrong_value_text(orbrand_i18n::Lang lang, std::string_view word, std::string_view value, Takes takes,
                             std::string_view choices) {
  // Formatted first because the result is itself an argument of the outer sentence. The choices
  // are passed for every kind of value, not just for those that list options.
  const std::string expected = orbrand_i18n::format(lang, key_of(takes), {{"choices", choices}});
  return orbrand_i18n::format(lang, "daemon.arguments.wrong", {{"word", word}, {"value", value}, {"expected", expected}});
}

base::Error wrong_value(orbrand_i18n::Lang lang, std::string_view word, std::string_view value, Takes takes,
                        std::string_view choices) {
  return base::fail(wrong_value_text(lang, word, value, takes, choices));
}

base::Error wrong_value(base::Error reason, orbrand_i18n::Lang lang, std::string_view word, std::string_view value,
                        Takes takes) {
  // Keeps the underlying reason and adds the sentence as context. No choices are given, so the
  // declared default applies.
  return std::move(reason).context(wrong_value_text(lang, word, value, takes));
}

}  // namespace orbrandd
