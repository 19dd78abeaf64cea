/*
 * Converts three enums of an action to and from their wire names through base::json, where reading
 * returns a Result because the text may match no value, and keeps a separate table of status names
 * for display.
 */
#include "orbrand_ipc/action.hpp"

#include <array>

namespace orbrand_ipc {

std::string_view wire_name(ActionStatus status) noexcept { return base::json::wire_name(status); }

base::Result<ActionStatus> action_status_from_wire(std::string_view text) {
  return base::json::from_wire_name<ActionStatus>(text);
}

std::string_view display_name(ActionStatus status) noexcept {
  // Indexed by the enum's number, so the order must follow ActionStatus. A value outside the table
  // gives an empty view instead of reading past the end.
  static constexpr std::array<std::string_view, 9> names = {
      "Pending", "Scheduled", "Simulated", "Executing", "Done", "Failed", "Rejected", "Uncertain", "Expired"};
  const auto index = static_cast<std::size_t>(status);
  return index < names.size() ? names[index] : std::string_view{};
}

std::string_view wire_name(DecidedVia via) noexcept { return base::json::wire_name(via); }

base::Result<DecidedVia> decided_via_from_wire(std::string_view text) {
  return base::json::from_wire_name<DecidedVia>(text);
}

std::string_view wire_name(RejectReason reason) noexcept { return base::json::wire_name(reason); }

base::Result<RejectReason> reject_reason_from_wire(std::string_view text) {
  return base::json::from_wire_name<RejectReason>(text);
}

}  // namespace orbrand_ipc

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(orbrand_ipc::Action);
