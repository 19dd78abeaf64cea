/*
 * Reads a routine's condition from a parsed JSON value or straight from text, both through the
 * same typed reader, and compiles the JSON code for the condition types.
 */
#include "orbrand_ipc/condition.hpp"

namespace orbrand_ipc {

// For a condition that is already part of a parsed document; read_condition_text takes raw text.
base::Result<Condition> read_condition(const base::json::Value& value) {
  return base::json::read_value<Condition>(value);
}

base::Result<Condition> read_condition_text(std::string_view text) { return base::json::read<Condition>(text); }

}  // namespace orbrand_ipc

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(orbrand_ipc::condition::RunFinished);
BASE_JSON_COMPILE(orbrand_ipc::condition::Webhook);
BASE_JSON_COMPILE(orbrand_ipc::condition::NewFiles);
BASE_JSON_COMPILE(orbrand_ipc::condition::BeforeMeeting);
BASE_JSON_COMPILE(orbrand_ipc::condition::CaseStalled);
BASE_JSON_COMPILE(orbrand_ipc::Condition);
