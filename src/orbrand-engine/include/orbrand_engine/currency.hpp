#pragma once
// Exchange rates from Norges Bank for the bots' tool `currency_rate`: the rate of a currency on a
// day in kroner, an amount converted with it, and past days kept in the settings table so that
// each is fetched once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::currency {

// One published rate: its day and the value of one unit in NOK.
struct Rate {
  std::chrono::year_month_day day;
  double value = 0;

  friend bool operator==(const Rate&, const Rate&) = default;
};

// How rates are fetched: the time one request may take in all.
struct Options {
  std::chrono::milliseconds timeout{10'000};
};

// The service's base address: ORBRAND_NORGES_BANK_API when set and valid UTF-8, else Norges
// Bank's public data service.
std::string base_url();

// The rates of a CSV answer (";" between fields, the first line naming the columns), per unit,
// in the order of the answer; lines that do not read are skipped.
std::vector<Rate> read_rates(std::string_view body);

// The currency connector (id "currency"), one read-only tool for every bot.
class Currency final : public orbrand_connectors::Connector {
 public:
  explicit Currency(std::shared_ptr<Shared> shared, Options options = {});

  std::string_view id() const override { return "currency"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // The rate of the currency (three letters A to Z) on the day, or on the last day before it
  // that has one within ten days; from the cache when a past day was asked before.
  base::Result<Rate> rate(std::string_view code, std::chrono::year_month_day day) const;

 private:
  base::Result<std::string> answer(const base::json::Value& args) const;

  std::shared_ptr<Shared> shared_;
  Options options_;
};

}  // namespace orbrand_engine::currency
