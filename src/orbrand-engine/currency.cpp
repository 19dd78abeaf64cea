// Norges Bank's exchange rates as CSV, one fresh HTTP request per fetch, past days cached in
// the settings table.

#include "orbrand_engine/currency.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/curl.hpp"
#include "base/json_nlohmann.hpp"
#include "base/letters.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/matching.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::currency {

namespace {

using Json = nlohmann::ordered_json;
using orbrand_connectors::Outcome;
using orbrand_connectors::ToolSpec;

// tools() offers this name and call() compares against it, so both sides read the one constant.
constexpr std::string_view tool_name = "currency_rate";
// Used when the environment names no other address. rate() appends a path that starts with "/", so
// this ends without one.
constexpr std::string_view public_api = "https://data.norges-bank.no/api/data/EXR";
// How far before the wanted day rate() asks for rates, so that a weekend or a run of holidays
// still finds an earlier business day. If the bank published nothing in that window, the call
// fails rather than give an older rate.
constexpr auto look_back = std::chrono::days(10);

using base::curl::EasyClose;

using matching::day_text;

std::chrono::year_month_day today() { return matching::local_day(base::Instant::now()); }

// A number with a fixed count of decimals and "." as the mark, whatever the process's locale.
std::string fixed(double value, int decimals) {
  char text[64];
  // A double in fixed notation can need over 300 digits. to_chars reports a value that does not
  // fit the buffer instead of writing past it, and the text is then "?".
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "?";
  return std::string(text, end);
}

// Splits at every semicolon, with no notion of quotes, and keeps empty fields so that positions
// still match the header: "a;;b" gives three fields, and an empty line gives one empty field. The
// fields are views into `line`, so its text must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

std::optional<double> decimal(std::string_view field) {
  std::string text(base::utf8::trim_white_space(field));
  // A decimal comma is taken as a point: "10,52" reads as 10.52. Thousands marks are not
  // understood: "1,234.5" becomes "1.234.5", the number stops at the second point, and the end
  // check below turns the field down.
  std::replace(text.begin(), text.end(), ',', '.');
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field has to be the number, so "10.5 kr" gives none. from_chars also accepts "inf"
  // and "nan", which is why the value must be finite as well.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// An optional sign and digits.
std::optional<int> whole(std::string_view field) {
  field = base::utf8::trim_white_space(field);
  // from_chars takes a leading minus but not a plus, so the plus is removed first.
  if (field.starts_with('+')) field.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// What the server said, whatever the status: a 404 or a 500 arrives here too, and rate() decides
// what it means.
struct Answer {
  long status = 0;
  std::string reason;
  std::string body;
};

// The status line's reason phrase, kept from the headers of the last answer.
std::size_t status_line(char* data, std::size_t size, std::size_t count, void* out) {
  // libcurl hands over one header line per call, without a terminating null. Each line starting
  // with "HTTP/" clears the phrase first, so an interim answer's phrase does not stay for the
  // final one. In "HTTP/1.1 404 Not Found" the spaces found are at 8 and 12, and what follows the
  // second is kept.
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto& reason = *static_cast<std::string*>(out);
    reason.clear();
    const auto code = line.find(' ');
    const auto phrase = code == std::string_view::npos ? std::string_view::npos : line.find(' ', code + 1);
    if (phrase != std::string_view::npos) reason = base::utf8::trim_white_space(line.substr(phrase + 1));
  }
  // libcurl ends the transfer with an error if a header callback returns another count than it was
  // given, so lines of no interest are reported as taken too.
  return size * count;
}

// Fails only when no complete HTTP answer came. The handle lives for this one call, so no
// connection or option carries over to the next.
base::Result<Answer> get(const std::string& url, std::chrono::milliseconds timeout) {
  base::curl::global_init();
  std::unique_ptr<CURL, EasyClose> easy(curl_easy_init());
  if (!easy) return base::fail("cannot make an HTTP request");
  CURL* e = easy.get();
  Answer answer;
  // Starts empty, so that the failure branch can tell whether libcurl wrote a detailed message or
  // only the general text for the code is to be had.
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // HTTP/1.1 answers carry the reason phrase the error text names.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The limit covers the whole transfer, from looking up the name to the last byte of the body.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its time limits, which does not go together with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The address can come from the environment, so the schemes are held to these two; a file:
  // address fails here.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &base::curl::collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &status_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer.reason);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  // An HTTP error status still counts as success to libcurl with these options, so this branch is
  // for failed connections, time limits and the like.
  if (const CURLcode code = curl_easy_perform(e); code != CURLE_OK)
    return base::fail("Norges Bank did not answer: " +
                      (error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code))));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// A cached pair, when the value reads as [day, number].
std::optional<Rate> cached(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // With exceptions turned off, text that is not JSON gives a discarded value. That is no array,
  // so the next check returns none and rate() fetches anew.
  const Json json = Json::parse(*value, nullptr, false);
  if (!json.is_array() || json.size() != 2 || !json[0].is_string() || !json[1].is_number()) return std::nullopt;
  const auto day = matching::iso_day(json[0].get_ref<const std::string&>());
  if (!day) return std::nullopt;
  return Rate{*day, json[1].get<double>()};
}

}  // namespace

// The environment is read at each call, so nothing is remembered between fetches. A value that is
// not valid UTF-8 is passed over for the public address.
std::string base_url() {
  if (const char* set = std::getenv("ORBRAND_NORGES_BANK_API"); set && base::utf8::is_valid(set)) return set;
  return std::string(public_api);
}

// Finds the columns by their header names, so their order and any extra columns do not matter. A
// line that is too short, or whose day or value does not read, is skipped without failing the
// rest. The rates keep the order of the body; rate() sorts them.
std::vector<Rate> read_rates(std::string_view body) {
  std::vector<Rate> rates;
  const auto first_end = body.find('\n');
  std::string_view header = body.substr(0, first_end);
  if (header.ends_with('\r')) header.remove_suffix(1);
  while (header.starts_with("\xEF\xBB\xBF")) header.remove_prefix(3);
  const auto names = fields_of(header);
  const auto column = [&names](std::string_view name) -> std::optional<std::size_t> {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) return std::nullopt;
    return static_cast<std::size_t>(at - names.begin());
  };
  const auto time_period = column("TIME_PERIOD");
  const auto obs_value = column("OBS_VALUE");
  const auto unit_mult = column("UNIT_MULT");
  // The day and value columns are required and UNIT_MULT is not. Without a line end there is only
  // a header, so there are no rates.
  if (!time_period || !obs_value || first_end == std::string_view::npos) return rates;
  for (std::size_t start = first_end + 1; start < body.size();) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = fields_of(line);
    // The larger of the two required positions must exist in the line. UNIT_MULT has its own check
    // below, so a line that ends before it still counts.
    if (fields.size() <= std::max(*time_period, *obs_value)) continue;
    const auto day = matching::iso_day(base::utf8::trim_white_space(fields[*time_period]));
    auto value = decimal(fields[*obs_value]);
    if (!day || !value) continue;
    // The value is for ten to this power units of the currency, and callers want it for one: 95.50
    // with a UNIT_MULT of 2 becomes 0.955. Where the column is absent or does not read as a whole
    // number, the value stays as it is.
    if (unit_mult && *unit_mult < fields.size())
      if (const auto power = whole(fields[*unit_mult])) *value /= std::pow(10.0, *power);
    rates.push_back(Rate{*day, *value});
  }
  return rates;
}

Currency::Currency(std::shared_ptr<Shared> shared, Options options) : shared_(std::move(shared)), options_(options) {}

std::string Currency::label() const {
  return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.connector.currency");
}

std::vector<ToolSpec> Currency::tools() const {
  Json schema{{"type", "object"},
              {"properties",
               {{"currency", Json{{"type", "string"}, {"description", "ISO code: USD, EUR, SEK, GBP, …"}}},
                {"date", Json{{"type", "string"}, {"description", "YYYY-MM-DD; today if left out"}}},
                {"amount", Json{{"type", "number"}, {"description", "An amount in that currency to convert"}}}}},
              {"required", {"currency"}}};
  return {ToolSpec{
      .name = std::string(tool_name),
      .description =
          "Norges Bank's exchange rate for a currency on a day, in kroner, and an amount converted with it: to match a "
          "receipt in USD or EUR with the NOK a bank statement shows (banks add 1-2.5 %). A day without a rate (a "
          "weekend, a holiday) gets the last business day before.",
      .schema = base::json::from_raw(std::move(schema)),
      .klass = orbrand_policy::ActionClass::Read,
  }};
}

// The bot's name plays no part: the answer and its cache are the same for all bots.
base::Result<Outcome> Currency::call(std::string_view, std::string_view tool, const base::json::Value& args) const {
  if (tool != tool_name) return base::fail("unknown tool " + std::string(tool));
  return Outcome(Outcome::Text{TRY(answer(args))});
}

base::Result<std::string> Currency::execute(std::string_view bot, std::string_view tool,
                                            const base::json::Value& args) const {
  return TRY(call(bot, tool, args)).into_text();
}

// The card's title is the arguments as JSON; neither they nor the tool's name are checked here.
orbrand_ipc::Proposal Currency::describe(std::string_view, std::string_view, const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  card.title = args.dump();
  return card;
}

std::string Currency::title_offline(std::string_view, std::string_view, const base::json::Value& args) const {
  return args.dump();
}

// Checks the code and the day before anything is fetched, then puts the sentence together from the
// rate found. An amount that is missing or not a number only leaves out the conversion.
base::Result<std::string> Currency::answer(const base::json::Value& args) const {
  const auto given = TRY(orbrand_connectors::arg_str(args, "currency"));
  auto upper = base::utf8::upper_case(base::utf8::trim_white_space(given));
  const std::string code = upper ? std::move(upper).value() : std::string(base::utf8::trim_white_space(given));
  // The code goes unescaped into the request's path and into the cache key, so exactly three
  // letters A to Z are let through: " usd" has become "USD" by now, while "US1" is refused.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return base::fail("«" + code + "» is not a currency code such as USD or EUR");

  const auto& json = base::json::raw(args);
  auto day = today();
  // A date that is missing, not a string or blank leaves today in place; only other text that is
  // not a day is an error.
  if (const auto date = json.find("date"); date != json.end() && date->is_string()) {
    const auto text = base::utf8::trim_white_space(date->get_ref<const std::string&>());
    if (!text.empty()) {
      const auto parsed = matching::iso_day(text);
      if (!parsed) return base::fail("`date` is a day as YYYY-MM-DD, not «" + std::string(text) + "»");
      day = *parsed;
    }
  }
  // Kroner are worth one krone on any day, so they need neither the cache nor a request.
  const Rate found = code == "NOK" ? Rate{day, 1.0} : TRY(rate(code, day));

  std::string text = "Norges Bank, " + code + " on " + day_text(found.day);
  // Asked for a Saturday, the rate is usually Friday's; the text then names both days so the
  // reader sees which one was used.
  if (found.day != day) text += " (the last business day on or before " + day_text(day) + ")";
  text += ": 1 " + code + " = " + fixed(found.value, 4) + " NOK.";
  // The amount is multiplied by the full rate, not by the four decimals shown. At 10.5, 20 USD
  // gives "20.00 USD = 210.00 NOK."
  if (const auto amount = json.find("amount"); amount != json.end() && amount->is_number()) {
    const auto value = amount->get<double>();
    text += " " + fixed(value, 2) + " " + code + " = " + fixed(value * found.value, 2) + " NOK.";
    if (code != "NOK") text += " A card used abroad is charged 1-2.5 % above this.";
  }
  return text;
}

base::Result<Rate> Currency::rate(std::string_view code, std::chrono::year_month_day day) const {
  // The key holds the day asked for, not the day of the rate. A past Saturday thus gets its own
  // entry with Friday's day inside, and asking again needs no request.
  const std::string key = "rate:" + std::string(code) + ":" + day_text(day);
  {
    // What lock() returns lasts only for this statement, so it is not held while the request below
    // waits for the network.
    auto stored = shared_->store()->lock()->setting(key);
    // A cache that cannot be read is passed over: the rate is fetched anew.
    if (stored)
      if (auto known = cached(stored.value())) return *known;
  }
  // Counted in days since the epoch, so it crosses months correctly: 2024-03-01 gives 2024-02-20.
  const auto from = std::chrono::year_month_day(std::chrono::sys_days(day) - look_back);
  const std::string url = base_url() + "/B." + std::string(code) + ".NOK.SP?format=csv&startPeriod=" + day_text(from) +
                          "&endPeriod=" + day_text(day) + "&locale=en&bom=exclude";
  const auto answer = TRY(get(url, options_.timeout));
  // Shared by two cases: the server answering 404, and an answer with no usable rate up to that
  // day.
  const std::string none = "Norges Bank has no rate for " + std::string(code) + " on or before " + day_text(day);
  if (answer.status == 404) return base::fail(none);
  if (answer.status < 200 || answer.status > 299) {
    std::string text = "Norges Bank answered " + std::to_string(answer.status);
    if (!answer.reason.empty()) text += " " + answer.reason;
    return base::fail(text);
  }
  if (!base::utf8::is_valid(answer.body)) return base::fail("Norges Bank's answer is not text");
  auto rates = read_rates(answer.body);
  // The search below needs the days in rising order. Rows of the same day keep the answer's order,
  // so the last of them is the one chosen.
  std::stable_sort(rates.begin(), rates.end(), [](const Rate& a, const Rate& b) { return a.day < b.day; });
  // Finds the first rate later than the wanted day; the one before it is the latest that is not
  // later. With rates for Thursday and Friday and Saturday wanted, this is the end and the step
  // back gives Friday.
  const auto after = std::upper_bound(rates.begin(), rates.end(), day, [](std::chrono::year_month_day wanted, const Rate& r) {
    return wanted < r.day;
  });
  // Nothing lies before this point: the list is empty or starts after the wanted day. Stepping
  // back would leave the vector.
  if (after == rates.begin()) return base::fail(none);
  const Rate found = *std::prev(after);
  // Today's rate may still be to come, and storing now could fix an earlier day's rate under
  // today's key. Only days already past are kept.
  if (day < today()) {
    const std::string value = Json::array({day_text(found.day), found.value}).dump();
    // A failed write only means the day is fetched again next time.
    (void)shared_->store()->lock()->set_setting(key, value);
  }
  return found;
}

}  // namespace orbrand_engine::currency
