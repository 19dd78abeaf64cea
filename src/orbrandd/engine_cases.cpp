// The user's case operations and case packages, over the engine's shared state.

#include <memory>

#include "orbrand_engine/cases.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_proof.hpp"
#include "orbrandd/version.hpp"

namespace orbrandd {

// Each operation passes the engine's shared state to a function in orbrand_engine::cases and
// returns its Result as it came, so an error reaches the caller unchanged. Exporting also hands
// over a callback that writes the case's proof record.
base::Result<std::vector<orbrand_ipc::Case>> Engine::cases(bool all) {
  return orbrand_engine::cases::list(*shared_, all);
}

base::Result<orbrand_ipc::CaseDetail> Engine::case_detail(const std::string& id) {
  return orbrand_engine::cases::detail(*shared_, id);
}

base::Result<orbrand_ipc::CaseDetail> Engine::new_case(const std::string& title) {
  return orbrand_engine::cases::open_new(*shared_, title);
}

base::Result<orbrand_ipc::CaseDetail> Engine::update_case(const std::string& id,
                                                          std::optional<orbrand_ipc::CaseStatus> status,
                                                          const std::optional<std::string>& add_member,
                                                          const std::optional<std::string>& remove_member,
                                                          const std::optional<std::string>& note) {
  // The braces fill the change by position: status, member to add, member to remove, note. The
  // last three share one type, so swapping two of them would still compile.
  return orbrand_engine::cases::update(*shared_, id, {status, add_member, remove_member, note});
}

base::Result<std::filesystem::path> Engine::export_case(const std::string& id) {
  // write_case_proof takes the Engine itself, which export_case is not given, so the callback
  // captures it and adds the dashed title.
  auto write_record = [this](const orbrand_ipc::Case& case_, const std::vector<orbrand_ipc::Action>& decided,
                             const base::Folder& folder) -> base::Result<std::filesystem::path> {
    return write_case_proof(*this, case_, decided, orbrand_engine::cases::dashed(case_.title), folder);
  };
  return orbrand_engine::cases::export_case(*shared_, id, write_record, VERSION);
}

}  // namespace orbrandd
