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
#include "orbrand_i18n/lang.hpp"

namespace {

namespace learn = orbrand_engine::learn;
namespace autonomy = orbrand_engine::autonomy;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::RejectReason;
using orbrand_policy::ActionClass;

// `n` edits that each add `line` to an otherwise unchanged body.
std::vector<learn::Edit> adding(const std::string& line, int n, const std::string& body = "Hei Kari,\nTakk for sist.") {
  return std::vector<learn::Edit>(n, learn::Edit{body, body + "\n" + line});
}

std::vector<std::string> instructions(const std::vector<learn::Learned>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) out.push_back(l.instruction);
  return out;
}

TEST(LearnLines, TrimsCutsAndDropsShortLines) {
  EXPECT_EQ(learn::lines("  Hei Kari, \r\n-\n\n\t\nTakk\r\nø\nøy"),
            (std::vector<std::string>{"Hei Kari,", "Takk", "øy"}));
  EXPECT_TRUE(learn::lines("").empty());
}

TEST(LearnEdits, OffersWhatTheUserKeepsChanging) {
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const std::string closing = "Put the line «Med vennlig hilsen Ola» in mail you write: the user adds it.";
  struct Case {
    const char* name;
    std::vector<learn::Edit> edits;
    std::vector<std::string> want;
    std::vector<std::string> notices{};
  };
  std::vector<Case> cases;
  cases.push_back({"a line added in 3 edits is offered", adding("Med vennlig hilsen Ola", 3), {closing},
                   {"You added «Med vennlig hilsen Ola» in 3 of your last edits."}});
  cases.push_back({"a line added in 2 edits is not", adding("Med vennlig hilsen Ola", 2), {}});
  {
    // Two recent edits add the line; the third sits behind eighteen others, as the 21st.
    auto edits = adding("Med vennlig hilsen Ola", 2);
    for (int i = 0; i < 18; ++i) {
      edits.push_back({"Hei,\nA line " + std::to_string(i), "Hei,\nAnother line " + std::to_string(i)});
    }
    auto old = adding("Med vennlig hilsen Ola", 1);
    edits.insert(edits.end(), old.begin(), old.end());
    cases.push_back({"the 21st edit is never read", edits, {}});
    edits.erase(edits.begin() + 2);
    cases.push_back({"the 20th edit is read", edits, {closing}});
  }
  cases.push_back({"one-character and blank lines never count", adding("-\n \n", 5), {}});
  cases.push_back({"white space and CR LF make no difference",
                   {{"Hei,\r\nTakk", "Hei,\nTakk\n  Ola  "},
                    {"Hei,\nTakk", "Hei,\r\nTakk\r\nOla\r\n"},
                    {"Hei,\nTakk", "  Hei,  \n\tTakk\nOla"}},
                   {"Put the line «Ola» in mail you write: the user adds it."}});
  cases.push_back(
      {"a moved line is no change", std::vector<learn::Edit>(4, {"Hei,\nTakk\nOla", "Hei,\nOla\nTakk"}), {}});
  cases.push_back({"adjacent lines added together are one plural instruction",
                   adding("Ola Nordmann\nTlf 99 99 99 99", 3),
                   {"Put the lines «Ola Nordmann / Tlf 99 99 99 99» in mail you write: the user adds them."},
                   {"You added «Ola Nordmann / Tlf 99 99 99 99» in 3 of your last edits."}});
  {
    auto edits = adding("Ola Nordmann\nTlf 99 99 99 99", 3);
    edits.push_back({"Hei,\nTakk", "Hei,\nTakk\nTlf 99 99 99 99"});
    cases.push_back({"one of them in a fourth edit parts them", edits,
                     {"Put the line «Ola Nordmann» in mail you write: the user adds it.",
                      "Put the line «Tlf 99 99 99 99» in mail you write: the user adds it."}});
  }
  cases.push_back({"a removed line", std::vector<learn::Edit>(3, {"Hei,\nTakk\nSent from my phone", "Hei,\nTakk"}),
                   {"Leave the line «Sent from my phone» out of mail you write: the user removes it."},
                   {"You removed «Sent from my phone» in 3 of your last edits."}});
  cases.push_back({"a changed opening, the newest replacement as the example, never offered as lines",
                   {{"Hei,\nTakk for sist", "Hallo Kari,\nTakk for sist"},
                    {"Hei,\nSee you", "Hallo Per,\nSee you"},
                    {"Hei,\nOk", "Hallo Per,\nOk"},
                    {"Hallo Per,\nOk", "Ok"}},
                   {"Do not open mail with «Hei,»: the user changes it, for example to «Hallo Kari,»."},
                   {"You changed the opening «Hei,» in 3 of your last edits, to «Hallo Kari,» for one."}});
  cases.push_back({"a body with no counted line gives no opening change",
                   std::vector<learn::Edit>(3, {"-", "Hallo Kari,"}),
                   {"Put the line «Hallo Kari,» in mail you write: the user adds it."}});
  cases.push_back({"notices count edits, not lines",
                   std::vector<learn::Edit>(3, {"Hei,\nTakk", "Hei,\nTakk\nPS\nxx\nPS"}),
                   {"Put the lines «PS / xx» in mail you write: the user adds them."},
                   {"You added «PS / xx» in 3 of your last edits."}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = learn::learn(c.edits);
    EXPECT_EQ(instructions(got), c.want);
    for (std::size_t i = 0; i < c.notices.size() && i < got.size(); ++i) EXPECT_EQ(got[i].notice, c.notices[i]);
  }
}

TEST(LearnEdits, NoticesInNorwegianToo) {
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const auto got = learn::learn(adding("Med vennlig hilsen Ola", 3));
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instruction, "Put the line «Med vennlig hilsen Ola» in mail you write: the user adds it.");
  EXPECT_NE(got[0].notice, "You added «Med vennlig hilsen Ola» in 3 of your last edits.");
  EXPECT_NE(got[0].notice.find("«Med vennlig hilsen Ola»"), std::string::npos) << got[0].notice;
}

TEST(LearnEdits, LargeBodiesFinish) {
  std::string body;
  for (int i = 0; i < 10'000; ++i) body += "Line number " + std::to_string(i) + " with some text to fill it out to a hundred\n";
  ASSERT_GT(body.size(), 500'000u);
  const auto got = learn::learn(std::vector<learn::Edit>(20, {body, body + "Ola"}));
  EXPECT_EQ(instructions(got), (std::vector<std::string>{"Put the line «Ola» in mail you write: the user adds it."}));
}

TEST(LearnRejections, CountsPartiesPerReason) {
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  struct Case {
    const char* name;
    std::vector<std::pair<RejectReason, std::vector<std::string>>> rejected;
    std::vector<std::string> want;
  };
  const std::string wrong_kari =
      "Do not send to kari@firma.no: it is the wrong recipient. If you are unsure who should have it, ask the user.";
  const std::string not_firma =
      "Do not propose replies to mail from firma.no: the user does not answer it. Leave it be.";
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
      for (const auto& party : learn::parties(reason, recipients)) ++counts[{reason, party}];
    }
    EXPECT_EQ(instructions(learn::learn_rejections(counts)), c.want);
  }
}

TEST(LearnSettings, ReadsOnlyAnArrayOfTexts) {
  EXPECT_EQ(learn::read_set(R"( ["b","a","b"] )"), (std::set<std::string>{"a", "b"}));
  for (const char* bad : {"", "nonsense", R"(["a",1])", R"({"a":1})", R"(["a"] x)"}) {
    EXPECT_TRUE(learn::read_set(bad).empty()) << bad;
  }
  EXPECT_EQ(learn::write_set({"é", "b", "a"}), R"(["a","b","é"])");
}

orbrand_store::DecidedAction row(ActionClass klass, std::vector<std::string> to,
                                 ActionStatus status = ActionStatus::Done, bool edited = false) {
  orbrand_store::DecidedAction r;
  r.klass = klass;
  r.recipients = std::move(to);
  r.status = status;
  r.edited = edited;
  return r;
}

TEST(RuleSuggestions, CountsUnchangedApprovals) {
  using Rows = std::vector<orbrand_store::DecidedAction>;
  auto times = [](int n, const orbrand_store::DecidedAction& r) { return Rows(n, r); };
  auto plus = [](Rows a, const Rows& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto kari = row(ActionClass::Send, {"Kari <kari@example.com>"});
  const orbrand_policy::Policy domain_rule{{{ActionClass::Send, "example.com", orbrand_policy::Decision::AllowLogged}}};
  const orbrand_policy::Policy send_rule{{{ActionClass::Send, std::nullopt, orbrand_policy::Decision::AllowLogged}}};
  // Drafts and internal changes go without asking unless a rule says otherwise.
  const orbrand_policy::Policy asking{{{ActionClass::Draft, std::nullopt, orbrand_policy::Decision::Propose},
                                       {ActionClass::Internal, std::nullopt, orbrand_policy::Decision::Propose}}};
  struct Case {
    const char* name;
    Rows rows;
    std::vector<std::string> want;
    orbrand_policy::Policy policy{};
    std::set<std::string> dismissed{};
  };
  const Case cases[] = {
      {"nine approvals", times(9, kari), {}},
      {"ten approvals", times(10, kari), {"send:example.com"}},
      {"an edited approval",
       plus(times(10, kari), {row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Done, true)}), {}},
      {"a rejection", plus(times(10, kari), {row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Rejected)}),
       {}},
      {"two domains", times(10, row(ActionClass::Send, {"a@example.com", "b@example.org"})), {}},
      {"one domain in two letter cases", plus(times(5, row(ActionClass::Send, {"a@Example.COM"})), times(5, kari)),
       {"send:example.com"}},
      {"never read, finance, destructive",
       plus(plus(times(10, row(ActionClass::Read, {})), times(10, row(ActionClass::Finance, {"a@b.no"}))),
            times(10, row(ActionClass::Destructive, {}))),
       {}},
      {"a failed or expired proposal counts only when edited",
       plus(times(10, kari), {row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Failed),
                              row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Expired)}),
       {"send:example.com"}},
      {"an edited failure is a change",
       plus(times(10, kari), {row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Failed, true)}), {}},
      {"a rule for the domain allows it already", times(10, kari), {}, domain_rule},
      {"a class rule allows it already", times(10, kari), {}, send_rule},
      {"drafts that go without asking anyway", times(10, row(ActionClass::Draft, {})), {}},
      {"ordered draft, internal, then send keys",
       plus(plus(times(10, kari), times(10, row(ActionClass::Internal, {}))), times(10, row(ActionClass::Draft, {}))),
       {"draft", "internal", "send:example.com"},
       asking},
      {"a dismissed key", times(12, kari), {}, {}, {"send:example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& s : autonomy::suggestions(c.rows, c.dismissed, c.policy)) keys.push_back(s.key);
    EXPECT_EQ(keys, c.want);
  }
  const auto ten = autonomy::suggestions(times(10, kari), {}, {});
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0], (orbrand_ipc::RuleSuggestion{"send:example.com", ActionClass::Send, "example.com", 10}));
}

// A tally that is given each write as it comes counts what a count of the whole window gives,
// after every step of a history: rows written again, deleted, leaving the window, and a clock
// set back, which has the tally read the window whole again.
TEST(RuleSuggestions, ATallyFollowingEachWriteCountsWhatTheWholeWindowCounts) {
  // A row of the window, or none for a row deleted or back to pending (the store reads neither).
  struct Write {
    std::string id;
    std::optional<orbrand_store::DecidedAction> row;
    int minute = 0;  // its creation time
  };
  struct Step {
    std::vector<Write> writes;
    int since = 0;  // the window's start, in the same minutes
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<orbrand_ipc::RuleSuggestion> want;  // after the last step
  };
  const auto time = [](int minute) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-03-01T%02d:%02d:00+00:00", minute / 60, minute % 60);
    return std::string(text);
  };
  const auto kari = row(ActionClass::Send, {"Kari <kari@example.com>"});
  const auto per = row(ActionClass::Send, {"per@nabo.no"});
  // Approvals of `r` named from `first` on, one a minute from `minute`.
  const auto approvals = [](const orbrand_store::DecidedAction& r, int n, int first, int minute) {
    std::vector<Write> out;
    for (int i = 0; i < n; ++i) out.push_back({"a" + std::to_string(first + i), r, minute + i});
    return out;
  };
  const auto with = [](std::vector<Write> a, const std::vector<Write>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto suggestion = [](const char* key, std::uint32_t approved) {
    const std::string k(key);
    return orbrand_ipc::RuleSuggestion{k, ActionClass::Send, k.substr(5), approved};
  };
  const Case cases[] = {
      {"approvals leave the window one by one",
       {{approvals(kari, 11, 0, 10), 0}, {{}, 10}, {{}, 11}, {{}, 12}},
       {}},
      {"a rejection that leaves the window lets the approvals through",
       {{with({{"r", row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Rejected), 5}},
              approvals(kari, 10, 0, 10)),
         0},
        {{}, 6}},
       {suggestion("send:example.com", 10)}},
      {"a row written again takes back what it added",
       {{approvals(kari, 10, 0, 10), 0},
        {{{"a3", row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Done, true), 13}}, 0},
        {{{"a3", kari, 13}, {"a4", row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Scheduled), 14}}, 0},
        {{{"a4", kari, 14}, {"a5", per, 15}}, 0},
        {approvals(per, 9, 20, 30), 0}},
       {suggestion("send:nabo.no", 10)}},
      {"deleted rows take away what they added",
       {{approvals(kari, 12, 0, 10), 0}, {{{"a0", std::nullopt, 10}, {"a1", std::nullopt, 11}}, 0},
        {{{"a2", std::nullopt, 12}}, 0}},
       {}},
      {"a clock set back takes in again what left the window",
       {{approvals(kari, 10, 0, 10), 0}, {{}, 11}, {approvals(kari, 1, 10, 30), 11}, {{}, 5}},
       {suggestion("send:example.com", 11)}},
      {"rows that count toward no key",
       {{with(approvals(row(ActionClass::Finance, {"a@b.no"}), 10, 0, 10),
              approvals(row(ActionClass::Send, {"a@example.com", "b@nabo.no"}), 10, 10, 20)),
         0},
        {{{"e", row(ActionClass::Send, {"kari@example.com"}, ActionStatus::Expired), 40}}, 0},
        {approvals(kari, 10, 30, 50), 0}},
       {suggestion("send:example.com", 10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Write> store;
    autonomy::Tally tally;
    std::vector<orbrand_ipc::RuleSuggestion> got;
    int step = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      const std::string since = time(s.since);
      const auto in_window = [&](const Write& w) { return w.row && time(w.minute) >= since; };
      const auto counted = [&](const Write& w) { return orbrand_store::CountedAction{w.id, time(w.minute), *w.row}; };
      for (const auto& w : s.writes) store[w.id] = w;
      orbrand_store::DecidedChanges changes;
      changes.whole = tally.needs_whole(since);
      for (const auto& [id, w] : store) {
        const bool written = std::any_of(s.writes.begin(), s.writes.end(), [&](const Write& x) { return x.id == id; });
        if (!changes.whole && written) changes.written.push_back(id);
        if ((changes.whole || written) && in_window(w)) changes.rows.push_back(counted(w));
      }
      tally.take(changes, since);
      std::vector<orbrand_store::DecidedAction> whole;
      for (const auto& [id, w] : store)
        if (in_window(w)) whole.push_back(*w.row);
      got = tally.counts().suggestions({}, {});
      EXPECT_EQ(got, autonomy::suggestions(whole, {}, {}));
    }
    EXPECT_EQ(got, c.want);
  }
}

// A long random history, as a bot's window of thousands of proposals sees it: new proposals,
// ones written again (another status, another recipient, now and then another creation time),
// deleted ones, looks that come after one write or after many, a window that moves on and, once
// in a while, back. After every look the tally counts what all the window's rows count at once;
// between them it lets go of enough proposals to write its texts over several times.
TEST(RuleSuggestions, ATallyOverALongRandomHistoryCountsWhatTheWholeWindowCounts) {
  struct Write {
    std::optional<orbrand_store::DecidedAction> row;
    int minute = 0;
  };
  const auto time = [](int minute) {
    char text[48];
    std::snprintf(text, sizeof text, "2026-03-%02dT%02d:%02d:00.000000000+00:00", 1 + minute / 1440,
                  minute / 60 % 24, minute % 60);
    return std::string(text);
  };
  // Mail to each domain is changed (rejected or edited) once in so many thousand: never, now and
  // then, often. Only keys with no change in the window are suggested, with their approvals
  // counted, so the first is compared on its count after every look and the second comes and goes.
  const std::pair<const char*, int> domains[] = {{"example.com", 0}, {"nabo.no", 3}, {"post.no", 30}, {"firma.no", 100}};
  std::mt19937 random(20261216);
  const auto chance = [&](int in_thousand) { return static_cast<int>(random() % 1000) < in_thousand; };
  const auto any_row = [&] {
    const auto& [domain, changed] = domains[random() % std::size(domains)];
    if (chance(50)) return row(ActionClass::Draft, {}, chance(5) ? ActionStatus::Rejected : ActionStatus::Done);
    if (chance(20)) return row(ActionClass::Send, {"someone@" + std::string(domain)}, ActionStatus::Expired);
    const bool change = chance(changed);
    return row(ActionClass::Send, {"someone" + std::to_string(random() % 50) + "@" + domain},
               change && chance(500) ? ActionStatus::Rejected : ActionStatus::Done, change);
  };

  std::map<std::string, Write> store;
  autonomy::Tally tally;
  int now = 0, since = 0, next_id = 0;
  std::size_t suggested = 0;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::map<std::string, Write> writes;
    const int count = chance(100) ? 200 : static_cast<int>(random() % 4);
    for (int i = 0; i < count; ++i) {
      ++now;
      if (store.empty() || chance(600)) {
        writes["p" + std::to_string(next_id++)] = {any_row(), now};
        continue;
      }
      auto it = store.lower_bound("p" + std::to_string(random() % static_cast<unsigned>(next_id)));
      if (it == store.end()) it = store.begin();
      Write again = it->second;
      if (chance(150))
        again.row.reset();
      else
        again.row = any_row();
      if (chance(50)) again.minute = now;
      writes[it->first] = again;
    }
    for (const auto& [id, w] : writes) store[id] = w;
    if (chance(30))
      since = std::max(0, since - 300);
    else
      since = std::max(since, now - 2000 - static_cast<int>(random() % 500));

    const std::string since_text = time(since);
    const auto in_window = [&](const Write& w) { return w.row && time(w.minute) >= since_text; };
    orbrand_store::DecidedChanges changes;
    changes.whole = tally.needs_whole(since_text);
    for (const auto& [id, w] : store) {
      const bool written = writes.contains(id);
      if (!changes.whole && written) changes.written.push_back(id);
      if ((changes.whole || written) && in_window(w))
        changes.rows.push_back(orbrand_store::CountedAction{id, time(w.minute), *w.row});
    }
    tally.take(changes, since_text);
    std::vector<orbrand_store::DecidedAction> whole;
    for (const auto& [id, w] : store)
      if (in_window(w)) whole.push_back(*w.row);
    const auto got = tally.counts().suggestions({}, {});
    ASSERT_EQ(got, autonomy::suggestions(whole, {}, {}));
    suggested += got.size();
  }
  EXPECT_GT(next_id, 5000);
  EXPECT_GT(suggested, 0u) << "a history in which some key was suggested";
}

TEST(RuleSuggestions, Announcements) {
  EXPECT_EQ(autonomy::announcement({"send:example.com", ActionClass::Send, "example.com", 10}, orbrand_i18n::Lang::En),
            "💡 10 mails to example.com have been approved without a change. In the bot's settings you can let such "
            "go without asking, logged.");
  EXPECT_EQ(autonomy::announcement({"draft", ActionClass::Draft, std::nullopt, 12}, orbrand_i18n::Lang::En),
            "💡 12 times «Draft» has been approved without a change. In the bot's settings you can let it go without "
            "asking, logged.");
}

}  // namespace
