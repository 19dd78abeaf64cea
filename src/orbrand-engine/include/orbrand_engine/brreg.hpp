#pragma once
// One organisation read from the Norwegian business register's public JSON API and turned into
// the system's organisation record. No state; any thread may call it, and a call blocks for one
// HTTP request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "orbrand_ipc/status.hpp"

namespace orbrand_engine::brreg {

// The caller's HTTP settings: the time one request may take in all.
struct HttpClient {
  std::chrono::milliseconds timeout{4000};
};

// A unit the register knows: its status and the organisation number of the company it belongs
// to (sub-units name one).
struct Unit {
  orbrand_ipc::OrgStatus status;
  std::optional<std::string> parent;

  friend bool operator==(const Unit&, const Unit&) = default;
};

// The register's base address: ORBRAND_BRREG_API when set and valid UTF-8, else the public API.
std::string base_url();

// GET {base}/{kind}/{number}. `kind` is "enheter" (main units, which alone read `founded` and
// `vat`) or "underenheter" (sub-units). A unit; none when the register does not know the number
// as this kind (404); an error with the client's text when no answer came or a 200 body is not
// JSON, or "the register answered {status}" for any other status.
base::Result<std::optional<Unit>> fetch(const HttpClient& client, std::string_view kind, std::string_view number);

// A sub-unit's status merged with its company's: name and `found` from the sub-unit, `deleted`,
// `bankrupt` and `winding_up` from either, `vat` and `founded` from the company.
orbrand_ipc::OrgStatus with_company(orbrand_ipc::OrgStatus unit, const orbrand_ipc::OrgStatus& company);

// The status read from one answer body as `fetch` reads it (exposed for the benchmarks and tests
// of the JSON forms): `main_unit` reads `founded` and `vat`; `gone` is a 410 answer.
Unit read_unit(std::string_view body, bool main_unit, bool gone);

}  // namespace orbrand_engine::brreg
