// The shared records' readers and writers, compiled once for every file that reads or writes
// one (their headers declare them with BASE_JSON_EXTERN).

#include "orbrand_ipc/browser.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/connection.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_ipc/status.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "orbrand_ipc/summary.hpp"
#include "orbrand_ipc/away.hpp"

// Each line compiles the JSON code of one type. A type that its header declares with
// BASE_JSON_EXTERN needs such a line in one source file; Flag and Proposal have theirs in
// proposal.cpp.
BASE_JSON_COMPILE(orbrand_ipc::BrowserState);
// The single commands have lines of their own beside the one for BrowserCommand, so a new command
// type declared the same way needs its own too.
BASE_JSON_COMPILE(orbrand_ipc::browser_command::Watch);
BASE_JSON_COMPILE(orbrand_ipc::browser_command::Control);
BASE_JSON_COMPILE(orbrand_ipc::browser_command::Mouse);
BASE_JSON_COMPILE(orbrand_ipc::browser_command::Key);
BASE_JSON_COMPILE(orbrand_ipc::browser_command::Open);
BASE_JSON_COMPILE(orbrand_ipc::BrowserCommand);
BASE_JSON_COMPILE(orbrand_ipc::Case);
BASE_JSON_COMPILE(orbrand_ipc::CaseEntry);
BASE_JSON_COMPILE(orbrand_ipc::CaseDetail);
BASE_JSON_COMPILE(orbrand_ipc::Connection);
BASE_JSON_COMPILE(orbrand_ipc::PhoneInfo);
// The trigger types follow the same pattern: one line for each, then one for Trigger itself.
BASE_JSON_COMPILE(orbrand_ipc::trigger::Routine);
BASE_JSON_COMPILE(orbrand_ipc::trigger::Vendra);
BASE_JSON_COMPILE(orbrand_ipc::trigger::Task);
BASE_JSON_COMPILE(orbrand_ipc::trigger::TaskReply);
BASE_JSON_COMPILE(orbrand_ipc::trigger::Workspace);
BASE_JSON_COMPILE(orbrand_ipc::trigger::Other);
BASE_JSON_COMPILE(orbrand_ipc::Trigger);
BASE_JSON_COMPILE(orbrand_ipc::ExplainStep);
BASE_JSON_COMPILE(orbrand_ipc::Explanation);
BASE_JSON_COMPILE(orbrand_ipc::Memory);
BASE_JSON_COMPILE(orbrand_ipc::Skill);
// Recipe::parse, write and write_pretty in recipe.cpp go through base::json for this type, so a
// change to the recipe's members reaches them as well.
BASE_JSON_COMPILE(orbrand_ipc::recipe::Recipe);
BASE_JSON_COMPILE(orbrand_ipc::pack::PackInfo);
BASE_JSON_COMPILE(orbrand_ipc::RuleSuggestion);
BASE_JSON_COMPILE(orbrand_ipc::PreviewItem);
BASE_JSON_COMPILE(orbrand_ipc::RulePreview);
BASE_JSON_COMPILE(orbrand_ipc::SearchHit);
BASE_JSON_COMPILE(orbrand_ipc::VendraStatus);
BASE_JSON_COMPILE(orbrand_ipc::WaitingTimes);
BASE_JSON_COMPILE(orbrand_ipc::OrgStatus);
BASE_JSON_COMPILE(orbrand_ipc::SuggestedRoutine);
BASE_JSON_COMPILE(orbrand_ipc::Suggestion);
BASE_JSON_COMPILE(orbrand_ipc::Summary);
BASE_JSON_COMPILE(orbrand_ipc::AwayEntry);
