// One organisation from the Norwegian business register's public JSON API.

#include "orbrand_engine/brreg.hpp"

#include <cstdlib>
#include <memory>

#include "base/curl.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"

namespace orbrand_engine::brreg {
namespace {

using Json = nlohmann::ordered_json;

// Used unless ORBRAND_BRREG_API names another base address.
constexpr std::string_view public_api = "https://data.brreg.no/enhetsregisteret/api";

using base::curl::collect;
using base::curl::EasyClose;
using base::curl::ListFree;

// A member of the given JSON type, else nothing.
const Json* member(const Json& object, std::string_view name) {
  // A value that is not an object, such as the null read_unit puts in for an unreadable body,
  // simply has no members. The pointer returned points into `object` and must not outlive it.
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}
std::optional<std::string> text_of(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  // A JSON null or a number counts as missing, the same as an absent member.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}
bool flag_of(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  // Missing and wrongly typed members both read as false.
  return value && value->is_boolean() && value->get<bool>();
}

Unit read_json(const Json& json, bool main_unit, bool gone) {
  Unit unit;
  unit.status.found = true;
  unit.status.name = text_of(json, "navn").value_or(std::string());
  unit.parent = text_of(json, "overordnetEnhet");
  // For a unit that is gone just the name and parent are read, and the other fields keep their
  // defaults.
  if (gone) {
    unit.status.deleted = true;
    return unit;
  }
  const Json* deleted = member(json, "slettedato");
  // The presence of a date text is enough; the date itself is not parsed.
  unit.status.deleted = deleted && deleted->is_string();
  unit.status.bankrupt = flag_of(json, "konkurs");
  unit.status.winding_up =
      flag_of(json, "underAvvikling") || flag_of(json, "underTvangsavviklingEllerTvangsopplosning");
  // For other units these two stay unset; with_company() fills them from the company.
  if (main_unit) {
    unit.status.founded = text_of(json, "stiftelsesdato");
    if (!unit.status.founded) unit.status.founded = text_of(json, "registreringsdatoEnhetsregisteret");
    // An absent member leaves the VAT field unset, which stays distinct from a registered false.
    if (const Json* vat = member(json, "registrertIMvaregisteret"); vat && vat->is_boolean())
      unit.status.vat = vat->get<bool>();
  }
  return unit;
}

}  // namespace

std::string base_url() {
  if (const char* set = std::getenv("ORBRAND_BRREG_API"); set && base::utf8::is_valid(set)) return set;
  return std::string(public_api);
}

Unit read_unit(std::string_view body, bool main_unit, bool gone) {
  Json json = Json::parse(body, nullptr, false);
  // An unparsable body becomes null, so the result is a found unit with an empty name instead of
  // an error.
  if (json.is_discarded()) json = Json();
  return read_json(json, main_unit, gone);
}

// Keeps three outcomes apart: a unit, an empty optional when the register has none (404), and an
// error when the question could not be answered.
base::Result<std::optional<Unit>> fetch(const HttpClient& client, std::string_view kind, std::string_view number) {
  base::curl::global_init();
  std::unique_ptr<CURL, EasyClose> easy(curl_easy_init());
  if (!easy) return base::fail("cannot make an HTTP request");
  CURL* e = easy.get();
  // The number is a path segment of its own, whatever it holds.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(e, number.data(), static_cast<int>(number.size())), &curl_free);
  if (!escaped) return base::fail("cannot make an HTTP request");
  // Escaping turns "12/3" into "12%2F3", so a slash in the number cannot add a path segment.
  const std::string url = base_url() + "/" + std::string(kind) + "/" + escaped.get();
  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which do not go well with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  if (const CURLcode code = curl_easy_perform(e); code != CURLE_OK)
    return base::fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const bool main_unit = kind == "enheter";
  switch (status) {
    case 200: {
      Json json = Json::parse(body, nullptr, false);
      // Under 200 an unreadable body is an error, whereas under 410 the status alone already says
      // the unit is deleted.
      if (json.is_discarded()) return base::fail("the register's answer is not JSON");
      return std::optional<Unit>(read_json(json, main_unit, false));
    }
    case 404: return std::optional<Unit>();
    case 410: return std::optional<Unit>(read_unit(body, main_unit, true));
    default: return base::fail("the register answered " + std::to_string(status));
  }
}

orbrand_ipc::OrgStatus with_company(orbrand_ipc::OrgStatus unit, const orbrand_ipc::OrgStatus& company) {
  // The company's troubles count for its unit: a unit without marks under a bankrupt company comes
  // out bankrupt. VAT and founding date are replaced outright, since read_json reads them for main
  // units alone.
  unit.deleted = unit.deleted || company.deleted;
  unit.bankrupt = unit.bankrupt || company.bankrupt;
  unit.winding_up = unit.winding_up || company.winding_up;
  unit.vat = company.vat;
  unit.founded = company.founded;
  return unit;
}

}  // namespace orbrand_engine::brreg
