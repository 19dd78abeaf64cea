// What a bot knows, read from the store for its agent's launch.

#include "orbrand_engine/agent/known.hpp"

#include "orbrand_ipc/case.hpp"
#include "orbrand_store/store.hpp"

namespace orbrand_engine::agent {

// Gathers a bot's memories, skills and given files from the store into one Known, the given files
// being the Document entries of its cases. The first read that fails ends the gathering with its
// error, so no partly filled Known is returned.
base::Result<std::vector<GivenFile>> given_files(orbrand_store::Store& store, std::string_view bot) {
  std::vector<GivenFile> given;
  for (const auto& in_case : TRY(store.cases(std::string(bot), true)))
    for (auto& entry : TRY(store.case_entries(in_case.id)))
      if (entry.kind == orbrand_ipc::CaseEntryKind::Document)
        given.emplace_back(std::move(entry.text), std::move(entry.key));
  return given;
}

base::Result<Known> known_of(orbrand_store::Store& store, std::string_view bot) {
  Known known;
  known.memories = TRY(store.memories(bot));
  known.skills = TRY(store.skills(bot));
  known.given_files = TRY(given_files(store, bot));
  return known;
}

}  // namespace orbrand_engine::agent
