// Learning from the user's edits and rejections, and counting decisions toward rule suggestions:
// the pure passes over texts and rows, each driven by one table of cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orbrand_engine/autonomy.hpp"
#include "orbrand_engine/learn.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "orbrand_i18n/lang.hpp"

namespace {

namespace learn = orbrand_engine::learn;
namespace autonomy = orbrand_engine::autonomy;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::RejectReason;
using orbrand_policy::ActionClass;

// `n` edits that each add `line` to an otherwise unchanged body.
std::vector<learn::Edit> adding(const std::string& line, int n, const std::string& body = "Hei Kari,\nTakk for sist.") {
  // The n copies are identical, so n alone decides whether a count is reached. The body has no
  // line feed at its end, so the one put between them makes `line` a line of its own; a `line`
  // with a line feed inside adds two adjacent lines in the same edit.
  return std::vector<learn::Edit>(n, learn::Edit{body, body + "\n" + line});
}

// Keeps the order of the list, so the comparisons below also pin the order in which instructions
// are offered.
std::vector<std::string> instructions(const std::vector<learn::Learned>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) out.push_back(l.instruction);
  return out;
}

// Length is counted in characters after trimming: "ø" is two bytes in UTF-8 but one character and
// is dropped, while "øy" stays. The "\r" of a CR LF ending goes with the other white space.
TEST(LearnLines, TrimsCutsAndDropsShortLines) {
  EXPECT_EQ(learn::lines("  Hei Kari, \r\n-\n\n\t\nTakk\r\nø\nøy"),
            (std::vector<std::string>{"Hei Kari,", "Takk", "øy"}));
  EXPECT_TRUE(learn::lines("").empty());
}

TEST(LearnEdits, OffersWhatTheUserKeepsChanging) {
  // Notices are written in the current language, which is shared by the whole process, so it is
  // set before any English notice is compared.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const std::string closing = "Put the line «Med vennlig hilsen Ola» in mail you write: the user adds it.";
  struct Case {
    const char* name;
    std::vector<learn::Edit> edits;
    std::vector<std::string> want;
    // Left empty, the notices of a case are not compared at all, only its instructions.
    std::vector<std::string> notices{};
  };
  std::vector<Case> cases;
  cases.push_back({"a line added in 3 edits is offered", adding("Med vennlig hilsen Ola", 3), {closing},
                   {"You added «Med vennlig hilsen Ola» in 3 of your last edits."}});
  cases.push_back({"a line added in 2 edits is not", adding("Med vennlig hilsen Ola", 2), {}});
  {
    // Two recent edits add the line; the third sits behind eighteen others, as the 21st.
    auto edits = adding("Med vennlig hilsen Ola", 2);
    // Each filler changes a line with a number of its own, so no filler line comes near three
    // edits and only the closing line can be offered.
    for (int i = 0; i < 18; ++i) {
      edits.push_back({"Hei,\nA line " + std::to_string(i), "Hei,\nAnother line " + std::to_string(i)});
    }
    auto old = adding("Med vennlig hilsen Ola", 1);
    edits.insert(edits.end(), old.begin(), old.end());
    cases.push_back({"the 21st edit is never read", edits, {}});
    // Index 2 is the first filler. Without it the list is 2 + 17 + 1 = 20 edits, which moves the
    // old one from place 21 to place 20, where it becomes the third to count.
    edits.erase(edits.begin() + 2);
    cases.push_back({"the 20th edit is read", edits, {closing}});
  }
  // Five edits are more than the three needed, so only the dropping of short lines explains the
  // empty result.
  cases.push_back({"one-character and blank lines never count", adding("-\n \n", 5), {}});
  // Both sides are trimmed before they are compared. In the third edit the spaces around "Hei,"
  // and the tab before "Takk" vanish, which leaves "Ola" as the one difference.
  cases.push_back({"white space and CR LF make no difference",
                   {{"Hei,\r\nTakk", "Hei,\nTakk\n  Ola  "},
                    {"Hei,\nTakk", "Hei,\r\nTakk\r\nOla\r\n"},
                    {"Hei,\nTakk", "  Hei,  \n\tTakk\nOla"}},
                   {"Put the line «Ola» in mail you write: the user adds it."}});
  // Every line is still there on both sides, so nothing counts as added or removed, although the
  // order changed in four edits.
  cases.push_back(
      {"a moved line is no change", std::vector<learn::Edit>(4, {"Hei,\nTakk\nOla", "Hei,\nOla\nTakk"}), {}});
  cases.push_back({"adjacent lines added together are one plural instruction",
                   adding("Ola Nordmann\nTlf 99 99 99 99", 3),
                   {"Put the lines «Ola Nordmann / Tlf 99 99 99 99» in mail you write: the user adds them."},
                   {"You added «Ola Nordmann / Tlf 99 99 99 99» in 3 of your last edits."}});
  {
    // The name is now added in 3 edits and the telephone line in 4. They no longer come from the
    // same edits, so each gets its own instruction, the name first even though its count is lower.
    auto edits = adding("Ola Nordmann\nTlf 99 99 99 99", 3);
    edits.push_back({"Hei,\nTakk", "Hei,\nTakk\nTlf 99 99 99 99"});
    cases.push_back({"one of them in a fourth edit parts them", edits,
                     {"Put the line «Ola Nordmann» in mail you write: the user adds it.",
                      "Put the line «Tlf 99 99 99 99» in mail you write: the user adds it."}});
  }
  cases.push_back({"a removed line", std::vector<learn::Edit>(3, {"Hei,\nTakk\nSent from my phone", "Hei,\nTakk"}),
                   {"Leave the line «Sent from my phone» out of mail you write: the user removes it."},
                   {"You removed «Sent from my phone» in 3 of your last edits."}});
  // The example is the newest replacement and not the commonest: «Hallo Kari,» occurs once and
  // «Hallo Per,» twice. The fourth edit opens with another line, so the count for «Hei,» stays at
  // 3. «Hei,» is also gone from three bodies, yet it must not come back as a removed line.
  cases.push_back({"a changed opening, the newest replacement as the example, never offered as lines",
                   {{"Hei,\nTakk for sist", "Hallo Kari,\nTakk for sist"},
                    {"Hei,\nSee you", "Hallo Per,\nSee you"},
                    {"Hei,\nOk", "Hallo Per,\nOk"},
                    {"Hallo Per,\nOk", "Ok"}},
                   {"Do not open mail with «Hei,»: the user changes it, for example to «Hallo Kari,»."},
                   {"You changed the opening «Hei,» in 3 of your last edits, to «Hallo Kari,» for one."}});
  // "-" is too short to count, so the old body has no opening to replace and the new first line is
  // treated as a plain addition.
  cases.push_back({"a body with no counted line gives no opening change",
                   std::vector<learn::Edit>(3, {"-", "Hallo Kari,"}),
                   {"Put the line «Hallo Kari,» in mail you write: the user adds it."}});
  // "PS" is added twice in each edit, six times in all, but the notice says 3 and the instruction
  // names it once.
  cases.push_back({"notices count edits, not lines",
                   std::vector<learn::Edit>(3, {"Hei,\nTakk", "Hei,\nTakk\nPS\nxx\nPS"}),
                   {"Put the lines «PS / xx» in mail you write: the user adds them."},
                   {"You added «PS / xx» in 3 of your last edits."}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = learn::learn(c.edits);
    EXPECT_EQ(instructions(got), c.want);
    // The second bound matters when the comparison above has failed: EXPECT_EQ goes on, and a
    // shorter result would otherwise be read past its end.
    for (std::size_t i = 0; i < c.notices.size() && i < got.size(); ++i) EXPECT_EQ(got[i].notice, c.notices[i]);
  }
}

// The instruction stays in English whatever the language is; only the notice follows it.
TEST(LearnEdits, NoticesInNorwegianToo) {
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const auto got = learn::learn(adding("Med vennlig hilsen Ola", 3));
  // Set back before the assertions, since ASSERT_EQ leaves the test at once and would otherwise
  // leave Norwegian on for whatever runs next in this process.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instruction, "Put the line «Med vennlig hilsen Ola» in mail you write: the user adds it.");
  // The translated wording is not pinned: it must differ from the English and still quote the line
  // unchanged.
  EXPECT_NE(got[0].notice, "You added «Med vennlig hilsen Ola» in 3 of your last edits.");
  EXPECT_NE(got[0].notice.find("«Med vennlig hilsen Ola»"), std::string::npos) << got[0].notice;
}

// Twenty edits of 10 000 lines each fill the whole window that is read. A comparison whose cost
// grows with the product of the line counts would show here as a very slow test.
TEST(LearnEdits, LargeBodiesFinish) {
  std::string body;
  // The number makes every line distinct. At about 60 bytes a line the body comes to just under
  // 600 000 bytes, and its last line feed lets "Ola" stand alone.
  for (int i = 0; i < 10'000; ++i) body += "Line number " + std::to_string(i) + " with some text to fill it out to a hundred\n";
  ASSERT_GT(body.size(), 500'000u);
  const auto got = learn::learn(std::vector<learn::Edit>(20, {body, body + "Ola"}));
  EXPECT_EQ(instructions(got), (std::vector<std::string>{"Put the line «Ola» in mail you write: the user adds it."}));
}

TEST(LearnRejections, CountsPartiesPerReason) {
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  struct Case {
    const char* name;
    // One entry is one rejected proposal, with its reason and everyone it was addressed to.
    std::vector<std::pair<RejectReason, std::vector<std::string>>> rejected;
    std::vector<std::string> want;
  };
  const std::string wrong_kari =
      "Do not send to kari@firma.no: it is the wrong recipient. If you are unsure who should have it, ask the user.";
  // The other reasons are counted by domain, so three different senders at firma.no reach three
  // together.
  const std::string not_firma =
      "Do not propose replies to mail from firma.no: the user does not answer it. Leave it be.";
  // Three is the limit again. For two addresses of firma.no in one proposal and one in the next,
  // the domain counts 1 + 1 = 2 and nothing is offered; counted by address it would be 3.
  // Addresses at gmail.com are kept apart, so three different ones give 1 each. The last case
  // lists its reasons in another order than the result, which shows that the order of rejection
  // does not matter.
  const Case cases[] = {
      {"three to one address",
       {{RejectReason::WrongRecipient, {"Kari <Kari@Firma.no>"}},
        {RejectReason::WrongRecipient, {"kari@firma.no"}},
        {RejectReason::WrongRecipient, {"kari@firma.no"}}},
       {wrong_kari}},
      {"three addresses at one domain, wrong recipient",
       {{RejectReason::WrongRecipient, {"a@firma.no"}},
        {RejectReason::WrongRecipient, {"b@firma.no"}},
        {RejectReason::WrongRecipient, {"c@firma.no"}}},
       {}},
      {"three addresses at one company, not to answer",
       {{RejectReason::NotToAnswer, {"a@firma.no"}},
        {RejectReason::NotToAnswer, {"b@firma.no"}},
        {RejectReason::NotToAnswer, {"c@firma.no"}}},
       {not_firma}},
      {"a public provider's address counts as itself",
       {{RejectReason::NotToAnswer, {"a@gmail.com"}},
        {RejectReason::NotToAnswer, {"b@gmail.com"}},
        {RejectReason::NotToAnswer, {"c@gmail.com"}}},
       {}},
      {"two addresses of one domain in one proposal count once",
       {{RejectReason::HandledByMe, {"a@firma.no", "b@firma.no"}}, {RejectReason::HandledByMe, {"a@firma.no"}}},
       {}},
      {"and once each for a wrong recipient",
       {{RejectReason::WrongRecipient, {"kari@firma.no", "per@firma.no"}},
        {RejectReason::WrongRecipient, {"kari@firma.no", "per@firma.no"}},
        {RejectReason::WrongRecipient, {"kari@firma.no", "per@firma.no"}}},
       {wrong_kari,
        "Do not send to per@firma.no: it is the wrong recipient. If you are unsure who should have it, ask the user."}},
      {"ordered by reason, then party",
       {{RejectReason::HandledByMe, {"x@bank.no"}},
        {RejectReason::HandledByMe, {"x@bank.no"}},
        {RejectReason::HandledByMe, {"x@bank.no"}},
        {RejectReason::WrongRecipient, {"kari@firma.no"}},
        {RejectReason::WrongRecipient, {"kari@firma.no"}},
        {RejectReason::WrongRecipient, {"kari@firma.no"}},
        {RejectReason::NotToAnswer, {"z@firma.no"}},
        {RejectReason::NotToAnswer, {"z@firma.no"}},
        {RejectReason::NotToAnswer, {"z@firma.no"}}},
       {not_firma, wrong_kari,
        "The user handles bank.no themselves: propose nothing to bank.no; at most tell the user something came."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    learn::RejectionCounts counts;
    for (const auto& [reason, recipients] : c.rejected) {
      // Adds one for each party returned, so a domain that occurs twice in one proposal has to be
      // merged by `parties` already. The reason is part of the key: the same party under two
      // reasons has two counts.
      for (const auto& party : learn::parties(reason, recipients)) ++counts[{reason, party}];
    }
    EXPECT_EQ(instructions(learn::learn_rejections(counts)), c.want);
  }
}

// One wrong element, an object or text after the array gives the empty set, never the part that
// could be read.
TEST(LearnSettings, ReadsOnlyAnArrayOfTexts) {
  EXPECT_EQ(learn::read_set(R"( ["b","a","b"] )"), (std::set<std::string>{"a", "b"}));
  for (const char* bad : {"", "nonsense", R"(["a",1])", R"({"a":1})", R"(["a"] x)"}) {
    EXPECT_TRUE(learn::read_set(bad).empty()) << bad;
  }
  // The order is that of the bytes, so "é", which begins with 0xC3 in UTF-8, comes after "b", and
  // it is written without an escape.
  EXPECT_EQ(learn::write_set({"é", "b", "a"}), R"(["a","b","é"])");
}

orbrand_store::SuggestionCount count(const std::string& key, std::uint32_t approved, std::uint32_t changed = 0) {
  // "send:" is five characters, so the rest of the key is the domain. The other keys carry no
  // domain.
  if (key.starts_with("send:")) return {key, ActionClass::Send, key.substr(5), approved, changed};
  return {key, key == "draft" ? ActionClass::Draft : ActionClass::Internal, std::nullopt, approved, changed};
}

TEST(RuleSuggestions, TenUnchangedApprovalsOfAKeyTheUserWouldStillBeAskedFor) {
  using Counts = std::vector<orbrand_store::SuggestionCount>;
  const orbrand_policy::Policy domain_rule{{{ActionClass::Send, "example.com", orbrand_policy::Decision::AllowLogged}}};
  const orbrand_policy::Policy send_rule{{{ActionClass::Send, std::nullopt, orbrand_policy::Decision::AllowLogged}}};
  // Drafts and internal changes go without asking unless a rule says otherwise.
  const orbrand_policy::Policy asking{{{ActionClass::Draft, std::nullopt, orbrand_policy::Decision::Propose},
                                       {ActionClass::Internal, std::nullopt, orbrand_policy::Decision::Propose}}};
  struct Case {
    const char* name;
    Counts counts;
    std::vector<std::string> want;
    // With an empty policy a send is still asked for, so most rows can leave this and the
    // dismissed keys out.
    orbrand_policy::Policy policy{};
    std::set<std::string> dismissed{};
  };
  // Ten approvals are enough and nine are not, and a single changed or rejected proposal stops the
  // suggestion even at ten. In the last row the count is kept under the form `comparable_domain`
  // gives, while the dismissed key has the domain as written; the two must still be seen as the
  // same.
  const Case cases[] = {
      {"nine approvals", {count("send:example.com", 9)}, {}},
      {"ten approvals", {count("send:example.com", 10)}, {"send:example.com"}},
      {"an edit or a rejection", {count("send:example.com", 10, 1)}, {}},
      {"a rule for the domain allows it already", {count("send:example.com", 10)}, {}, domain_rule},
      {"a class rule allows it already", {count("send:example.com", 10)}, {}, send_rule},
      {"drafts that go without asking anyway", {count("draft", 10)}, {}},
      {"draft, internal, then send keys",
       {count("draft", 10), count("internal", 11), count("send:example.com", 12)},
       {"draft", "internal", "send:example.com"},
       asking},
      {"a dismissed key", {count("send:example.com", 12)}, {}, {}, {"send:example.com"}},
      {"a key dismissed with its domain as the recipients wrote it", {count("send:" + orbrand_policy::comparable_domain("xn--BK-yka.no"), 12)}, {}, {},
       {"send:xn--BK-yka.no"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& s : autonomy::suggestions(c.counts, c.dismissed, c.policy)) keys.push_back(s.key);
    EXPECT_EQ(keys, c.want);
  }
  // The table compares keys alone, so one suggestion is checked whole: its class, its domain and
  // the number of approvals.
  const auto ten = autonomy::suggestions({count("send:example.com", 10)}, {}, {});
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0], (orbrand_ipc::RuleSuggestion{"send:example.com", ActionClass::Send, "example.com", 10}));
}

}  // namespace
