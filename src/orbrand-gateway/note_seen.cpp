#include "orbrand_gateway/note_seen.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/patterns.hpp"
#include "orbrand_gateway/redact.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_store/store.hpp"

namespace orbrand_gateway {

namespace {

// `with_store(write)` runs the write under the store's lock.
template <class WithStore>
void note(WithStore&& with_store, std::string_view text) {
  if (const auto sender = flags::sender_of(text)) {
    // Identity numbers have the shape of account numbers: read accounts only where the redaction
    // found none, so a number hidden from the model is never kept, nor shown, as an account.
    const auto redacted = redact::national_ids(text);
    std::vector<std::string> accounts;
    flags::each_match(flags::Pattern::account, redacted.text, [&](const flags::Match& match) {
      accounts.push_back(flags::digits(match.text()));
      return true;
    });
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    if (!accounts.empty()) {
      with_store([&](orbrand_store::Store& store) {
        for (const auto& account : accounts) (void)store.see_account(*sender, account);
      });
    }
  }

  if (const auto invoice = flags::invoice_in(text)) {
    with_store([&](orbrand_store::Store& store) {
      (void)store.see_invoice(invoice->supplier, invoice->number, invoice->amount);
    });
  }
}

}  // namespace

void note_seen(std::mutex& store_lock, orbrand_store::Store& store, std::string_view text) {
  note(
      [&](const auto& write) {
        const std::lock_guard lock(store_lock);
        write(store);
      },
      text);
}

void note_seen(orbrand_store::SharedStore& store, std::string_view text) {
  note(
      [&](const auto& write) {
        auto locked = store.lock();
        write(*locked);
      },
      text);
}

}  // namespace orbrand_gateway
