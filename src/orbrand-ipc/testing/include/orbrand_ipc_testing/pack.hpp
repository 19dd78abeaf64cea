#pragma once
// Test-only ways into `orbrand_ipc::pack::open`: more trusted publishers, and a count of how often
// it reached its signature step. Linking orbrand_ipc_testing replaces the library's empty seams;
// the daemon and the app never link it, so they trust the built-in publisher alone.

#include <cstdint>
#include <string>

namespace orbrand_ipc_testing {

// Trusts one more publisher after the built-in one, for the whole process until forgotten. The
// key is 64 lower-case hexadecimal digits, as the trusted table holds keys.
void trust_publisher(std::string name, std::string key);

// Drops every publisher added by trust_publisher.
void forget_trusted_publishers();

// How many times, in this process, `open` has reached its signature step.
std::uint64_t signature_steps();

}  // namespace orbrand_ipc_testing
