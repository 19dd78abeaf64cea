#pragma once
// What the daemon's turn sources share: texts in the user's language and notices in a thread.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrandd::turns {

std::string text_of(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args = {});
base::Result<void> append_notice(orbrand_engine::Shared& shared, std::string_view bot, std::string text,
                                 bool is_error);

}  // namespace orbrandd::turns
