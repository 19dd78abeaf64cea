#pragma once
// The recipes that come with the app.

#include <string_view>
#include <vector>

#include "orbrand_ipc/recipe.hpp"

namespace orbrand_ipc::recipe {

// The built-in recipes, in the order they are offered: each stored text read afresh on every
// call; one that does not read is left out.
std::vector<Recipe> built_in();
// The stored texts themselves, in the same order.
std::vector<std::string_view> built_in_texts();

}  // namespace orbrand_ipc::recipe
