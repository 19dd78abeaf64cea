#include "orbrand_ipc/condition.hpp"

namespace orbrand_ipc {

base::Result<Condition> read_condition(const base::json::Value& value) {
  return base::json::read_value<Condition>(value);
}

base::Result<Condition> read_condition_text(std::string_view text) { return base::json::read<Condition>(text); }

}  // namespace orbrand_ipc
