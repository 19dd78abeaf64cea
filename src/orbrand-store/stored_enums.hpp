#pragma once
// The stored texts of the shared enumerations the store's tables hold, the same texts as their
// wire names.

#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_store/columns.hpp"

template <>
inline constexpr auto orbrand_store::stored_enum<orbrand_ipc::AgentKind> =
    orbrand_store::enum_texts("tavik", "claude", "grok");

template <>
inline constexpr auto orbrand_store::stored_enum<orbrand_ipc::BotStatus> =
    orbrand_store::enum_texts("idle", "running", "waiting", "failed", "interrupted");
