// JSON forms of the policy records: wire values, rules, policies and reasons.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"
#include "orbrand_policy/mandate.hpp"
#include "orbrand_policy/policy.hpp"
#include "orbrand_policy/reason.hpp"

namespace {

using namespace orbrand_policy;

// Other code builds on these names, such as the catalogue keys of the class labels, so the JSON
// description and wire_name must not drift apart. For Mandate the one simply calls the other.
TEST(PolicyJson, DescriptionsUseTheSameWireNames) {
  for (ActionClass c : all_action_classes) EXPECT_EQ(base::json::wire_name(c), wire_name(c));
  for (Decision d : all_decisions) EXPECT_EQ(base::json::wire_name(d), wire_name(d));
  for (Mandate m : all_mandates) EXPECT_EQ(base::json::wire_name(m), wire_name(m));
}

// Compares the written text byte for byte, so the order of the fields counts as well as their
// values.
TEST(PolicyJson, WrittenFormsReadBackEqual) {
  struct Case {
    std::string_view name;
    std::string written;
    std::string_view want;
  };
  // Two rules for one class, with and without a domain: the absent domain must be left out of the
  // text, not written as null.
  const Policy policy{{
      {ActionClass::Send, std::nullopt, Decision::Propose},
      {ActionClass::Send, "*.example.no", Decision::AllowLogged},
  }};
  const Case cases[] = {
      {"empty policy", base::json::write(Policy{}), R"({"rules":[]})"},
      {"class rule and domain rule", base::json::write(policy),
       R"({"rules":[{"class":"send","decision":"propose"},)"
       R"({"class":"send","recipient_domain":"*.example.no","decision":"allow_logged"}]})"},
      {"locked", base::json::write(Reason{reason::Locked{}}), R"({"kind":"locked"})"},
      {"class rule", base::json::write(Reason{reason::ClassRule{}}), R"({"kind":"class_rule"})"},
      {"domain rule", base::json::write(Reason{reason::DomainRule{"*.Example.no"}}),
       R"({"kind":"domain_rule","domain":"*.Example.no"})"},
      {"giver", base::json::write(Reason{reason::Giver{}}), R"({"kind":"giver"})"},
      {"mandate", base::json::write(Reason{reason::Mandate{Mandate::Draft}}), R"({"kind":"mandate","mandate":"draft"})"},
      {"only to", base::json::write(Reason{reason::OnlyTo{"example.no"}}), R"({"kind":"only_to","domain":"example.no"})"},
      {"always asks", base::json::write(Reason{reason::AlwaysAsks{}}), R"({"kind":"always_asks"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.want);
  }
  // Reads the literal and not the written text, so the reader is tested apart from the writer. The
  // rows are picked by index, 1 for the two rules and 6 for the mandate; a row inserted above them
  // shifts both.
  EXPECT_EQ(base::json::read<Policy>(cases[1].want).value(), policy);
  EXPECT_EQ(base::json::read<Reason>(cases[6].want).value(), Reason{reason::Mandate{Mandate::Draft}});
}

// Covers what a reader lets pass, then the exact message for what it refuses.
TEST(PolicyJson, ReadersFillDefaultsAndRefuseWhatIsMissing) {
  EXPECT_EQ(base::json::read<Policy>("{}").value(), Policy{});
  // Four allowances in one text: fields in another order, a null domain read as absent, and an
  // unknown member `x` skipped, all inside a rule that still equals the plain one.
  EXPECT_EQ(base::json::read<Policy>(R"({"rules":[{"decision":"allow","class":"read","recipient_domain":null,"x":1}]})")
                .value(),
            (Policy{{{ActionClass::Read, std::nullopt, Decision::Allow}}}));
  // The kind comes after the field that depends on it, so the reader cannot count on meeting it
  // first.
  EXPECT_EQ(base::json::read<Reason>(R"({"domain":"a.no","kind":"domain_rule"})").value(),
            Reason{reason::DomainRule{"a.no"}});

  struct Case {
    std::string_view name;
    std::string got;
    std::string_view want;
  };
  // A text that is read after all gives "(read)", which matches no wanted message, so the row
  // fails with a clear text instead of asking a successful result for its error.
  auto error = [](auto result) { return result.ok() ? std::string("(read)") : result.error().to_string(); };
  // Columns count from 1 and point at the last character read. A missing field is noticed at the
  // closing brace: `{"decision":"allow"}` is 20 characters long, hence column 20. An unknown value
  // is noticed at its closing quote, column 14 for `{"class":"pay"`. A repeated key is refused at
  // the end of the key, before its value: column 33.
  const Case cases[] = {
      {"rule without class", error(base::json::read<Rule>(R"({"decision":"allow"})")),
       "missing field `class` at line 1 column 20"},
      {"rule without decision", error(base::json::read<Rule>(R"({"class":"send"})")),
       "missing field `decision` at line 1 column 16"},
      {"unknown class", error(base::json::read<Rule>(R"({"class":"pay","decision":"allow"})")),
       "unknown variant `pay`, expected one of `read`, `draft`, `internal`, `send`, `finance`, `destructive` at line 1 "
       "column 14"},
      {"decision in display form", error(base::json::read<Decision>(R"("AllowLogged")")),
       "unknown variant `AllowLogged`, expected one of `allow`, `allow_logged`, `propose` at line 1 column 13"},
      {"domain rule without domain", error(base::json::read<Reason>(R"({"kind":"domain_rule"})")),
       "missing field `domain` at line 1 column 22"},
      {"only to without domain", error(base::json::read<Reason>(R"({"kind":"only_to"})")),
       "missing field `domain` at line 1 column 18"},
      {"mandate without mandate", error(base::json::read<Reason>(R"({"kind":"mandate"})")),
       "missing field `mandate` at line 1 column 18"},
      {"unknown mandate", error(base::json::read<Reason>(R"({"kind":"mandate","mandate":"all"})")),
       "unknown variant `all`, expected one of `look`, `draft`, `own` at line 1 column 33"},
      {"unknown reason", error(base::json::read<Reason>(R"({"kind":"rule"})")),
       "unknown variant `rule`, expected one of `locked`, `default`, `class_rule`, `domain_rule`, `giver`, `mandate`, "
       "`only_to`, `always_asks` at line 1 column 14"},
      {"rule twice in a policy member", error(base::json::read<Policy>(R"({"rules":[{"class":"read","class":"send"}]})")),
       "duplicate field `class` at line 1 column 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
