#include "orbrand_engine/testpost_slot.hpp"

#include "orbrand_engine/startup.hpp"
#include "orbrand_engine/store_accounts.hpp"

namespace orbrand_engine {

base::Result<std::shared_ptr<orbrand_connectors::testpost::Testpost>> open_testpost(
    const std::filesystem::path& home, const std::shared_ptr<orbrand_store::SharedStore>& store) {
  auto opened = orbrand_connectors::testpost::Testpost::open(home / "testpost");
  if (!opened) return std::move(opened).error().context("opening the test mailbox in " + (home / "testpost").string());
  auto testpost = std::move(opened).value();
  testpost->set_offered([store](std::string_view bot) { return startup::testpost_available(*store, bot); });
  testpost->set_accounts(std::make_shared<StoreAccounts>(store, "testpost"));
  return testpost;
}

}  // namespace orbrand_engine
