#include "orbrand_gateway/note_seen.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/patterns.hpp"
#include "orbrand_store/store.hpp"

namespace orbrand_gateway {

void note_seen(std::mutex& store_lock, orbrand_store::Store& store, std::string_view text) {
  if (const auto sender = flags::sender_of(text)) {
    std::vector<std::string> accounts;
    flags::each_match(flags::Pattern::account, text, [&](const flags::Match& match) {
      accounts.push_back(flags::digits(match.text()));
      return true;
    });
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    if (!accounts.empty()) {
      const std::lock_guard lock(store_lock);
      for (const auto& account : accounts) (void)store.see_account(*sender, account);
    }
  }

  if (const auto invoice = flags::invoice_in(text)) {
    const std::lock_guard lock(store_lock);
    (void)store.see_invoice(invoice->supplier, invoice->number, invoice->amount);
  }
}

}  // namespace orbrand_gateway
