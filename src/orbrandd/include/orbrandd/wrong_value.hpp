#pragma once
// What a command word says of a value it does not take, one form for every such value: the
// command line's settings, switches, months and dates, and the daemon's answer to a service it
// does not know. The texts are the catalogue's, in both its languages.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrandd {

// What a value may be: each names its text under the catalogue's daemon.arguments.
enum class Takes {
  tokens,
  dollars,
  on_off,
  action_class,
  service,
  token_service,
  month,
  date,
  month_begun,  // this month or an earlier one
  day_begun,    // today or an earlier day
  end_date,  // `choices`: the start date the end may not come before
  address,
  domain,
  confidential,
  option,        // `choices`: the options the word takes
  no_option,     // the word takes no options
  no_value,      // `choices`: the option with its value's name ("--bot <bot>")
  one_too_many,  // `choices`: the word with what it takes, as the help shows it
};

// "{word}: «{value}» is not {expected}" in `lang`. `word` is the command word as typed, with the
// sub-word or flag the value belongs to ("ntfy chat", "proof --from"); `choices` fills in the
// list of action classes, services or options, or what the word takes.
std::string wrong_value_text(orbrand_i18n::Lang lang, std::string_view word, std::string_view value, Takes takes,
                             std::string_view choices = {});

// The same as a failure; a reader's own reason ("invalid digit found in string"), when there is
// one, stays beneath it as its cause.
base::Error wrong_value(orbrand_i18n::Lang lang, std::string_view word, std::string_view value, Takes takes,
                        std::string_view choices = {});
base::Error wrong_value(base::Error reason, orbrand_i18n::Lang lang, std::string_view word, std::string_view value,
                        Takes takes);

}  // namespace orbrandd
