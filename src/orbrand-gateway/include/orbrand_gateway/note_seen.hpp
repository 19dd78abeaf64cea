#pragma once
// Remembers, per sender, the bank accounts and invoices met in text read from outside, so that
// later proposals can be compared with what came before.

#include <mutex>
#include <string_view>

namespace orbrand_store {
class Store;
class SharedStore;
}

namespace orbrand_gateway {

// Records the accounts of the text under its sender key (when it has one) with one hold of the
// store lock, then its invoice (when it has one) with another. Store errors are dropped: a text
// is read whether or not its facts could be kept.
void note_seen(std::mutex& store_lock, orbrand_store::Store& store, std::string_view text);
// The same with the daemon's shared store, locked for each write.
void note_seen(orbrand_store::SharedStore& store, std::string_view text);

}  // namespace orbrand_gateway
