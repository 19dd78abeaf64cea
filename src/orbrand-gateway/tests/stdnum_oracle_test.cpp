// Check digits against python-stdnum, an independent implementation, over generated numbers.
// Where our rules and stdnum's differ on purpose, the test asserts the difference instead of
// hiding it: a number a person typed must not slip past a warning because a stricter library
// would have called it invalid for reasons that have nothing to do with its check digits.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orbrand_gateway/check_digits.hpp"
#include "orbrand_gateway/redact.hpp"
#include "testing/support.hpp"

namespace {

namespace flags = orbrand_gateway::flags;
namespace redact = orbrand_gateway::redact;

constexpr int per_family = 20000;

struct Sample {
  std::string family;
  std::string number;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return between(1, 100) <= percent; }
  std::string digits(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += static_cast<char>('0' + between(0, 9));
    return out;
  }
  std::string two(int value) { return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)}; }

  // The first suffix (in order) that our rule accepts, or a random one; for most samples, so
  // that both valid and invalid numbers are plentiful.
  template <class Rule>
  std::string completed(const std::string& body, int suffix_digits, Rule rule) {
    if (chance(70)) {
      const int limit = suffix_digits == 1 ? 10 : 100;
      for (int s = 0; s < limit; ++s) {
        const std::string candidate = body + (suffix_digits == 1 ? std::string(1, static_cast<char>('0' + s)) : two(s));
        if (rule(candidate)) return candidate;
      }
    }
    return body + digits(suffix_digits);
  }

  std::string national_id() {
    int day;
    switch (between(0, 3)) {
      case 0: day = between(41, 71); break;
      case 1: day = between(0, 99); break;
      default: day = between(1, 31);
    }
    if (chance(10)) day = 29;
    int month;
    switch (between(0, 4)) {
      case 0: month = between(41, 52); break;
      case 1: month = between(81, 92); break;
      case 2: month = between(0, 99); break;
      default: month = between(1, 12);
    }
    if (day == 29 && chance(50)) month = 2;
    return completed(two(day) + two(month) + digits(5), 2, [](const std::string& n) { return redact::is_national_id(n); });
  }

  std::string organisation() {
    const std::string first(1, static_cast<char>('0' + (chance(50) ? between(8, 9) : between(0, 9))));
    return completed(first + digits(7), 1, [](const std::string& n) { return flags::organisation_number_valid(n); });
  }

  std::string account() {
    const std::string body = chance(15) ? "0000" + digits(6) : digits(10);
    return completed(body, 1, [](const std::string& n) { return flags::account_number_valid(n); });
  }

  std::string iban() {
    // Mostly the national forms of a few countries (digits "9", capitals "A"), else any length.
    static const std::pair<const char*, const char*> forms[] = {
        {"NO", "99999999999"}, {"GB", "AAAA99999999999999"}, {"DE", "999999999999999999"},
        {"DK", "99999999999999"}, {"FI", "99999999999999"}, {"SE", "99999999999999999999"},
    };
    std::string country;
    std::string bban;
    if (chance(60)) {
      const auto& [code, form] = forms[between(0, 5)];
      country = code;
      for (const char* f = form; *f; ++f) bban += *f == '9' ? static_cast<char>('0' + between(0, 9)) : static_cast<char>('A' + between(0, 25));
    } else {
      static const char* const countries[] = {"NO", "GB", "DE", "BE", "FR", "SE", "DK", "NL", "FI", "QQ"};
      country = countries[between(0, 9)];
      const int length = chance(15) ? between(1, 10) : between(11, 30);
      for (int i = 0; i < length; ++i) {
        bban += chance(80) ? static_cast<char>('0' + between(0, 9)) : static_cast<char>('A' + between(0, 25));
      }
    }
    if (chance(70)) {
      for (int s = 0; s < 100; ++s) {
        const std::string candidate = country + two(s) + bban;
        if (flags::iban_valid(candidate)) return candidate;
      }
    }
    return country + digits(2) + bban;
  }

  std::string kid() {
    return completed(digits(between(1, 24)), 1, [](const std::string& n) { return flags::kid_mod10_fits(n); });
  }

 private:
  std::mt19937_64 random_;
};

std::vector<std::string> judge(const std::vector<Sample>& samples) {
  std::string input;
  for (const auto& s : samples) input += s.family + " " + s.number + "\n";
  const auto run = testing_support::run({"/usr/bin/python3", ORBRAND_GATEWAY_TESTS_DIR "/stdnum_oracle.py"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> verdicts;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) verdicts.push_back(line);
  EXPECT_EQ(verdicts.size(), samples.size());
  verdicts.resize(samples.size());
  return verdicts;
}

bool stdnum_valid(const std::string& verdict) { return verdict.starts_with("1"); }
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class StdnumOracle : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PYTHON_MODULE("stdnum.no.fodselsnummer"); }
};

TEST_F(StdnumOracle, NationalIdNumbers) {
  // Synthetic numbers (months +80, day 29 of month 02 in a common year, no birth century, a
  // birth date to come) that our rule takes and stdnum refuses.
  std::vector<Sample> samples = {
      {"fnr", "15908610064"}, {"fnr", "29020010027"}, {"fnr", "45014054018"}, {"fnr", "18103970861"}};
  for (const auto& s : samples) EXPECT_TRUE(redact::is_national_id(s.number)) << s.number;
  Generator generate(29001);
  for (int i = 0; i < per_family; ++i) samples.push_back({"fnr", generate.national_id()});

  const auto verdicts = judge(samples);
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& number = samples[i].number;
    const std::string& verdict = verdicts[i];
    const bool ours = redact::is_national_id(number);
    SCOPED_TRACE(number + " → stdnum: " + verdict);
    if (stdnum_valid(verdict)) {
      EXPECT_TRUE(ours) << "stdnum takes it, we refuse it";
      ++seen["both valid"];
      continue;
    }
    if (!ours) {
      ++seen["both invalid"];
      continue;
    }
    // We take it, stdnum refuses: only for the birth date, never for the check digits.
    const int day = std::stoi(number.substr(0, 2)) % 40;
    const int month = std::stoi(number.substr(2, 2));
    if (contains(verdict, "century cannot be determined")) {
      ++seen["century"];
    } else if (contains(verdict, "not been born yet")) {
      ++seen["future"];
    } else if (contains(verdict, "valid birth date") && month >= 81 && month <= 92) {
      ++seen["month +80"];
    } else if (contains(verdict, "valid birth date") && day == 29 && month % 40 == 2) {
      ++seen["29 February"];
    } else {
      ADD_FAILURE() << "we take it, stdnum refuses it for another reason";
    }
  }
  for (const char* kind : {"both valid", "both invalid", "century", "future", "month +80", "29 February"}) {
    EXPECT_GE(seen[kind], 1) << kind << " never came up";
  }
  EXPECT_GE(seen["both valid"], per_family / 10);
}

// Runs `ours` and stdnum over the samples. Where they differ, `explained` must say why the
// difference is one we keep; the counts of numbers both take and of explained differences come
// back.
struct Tally {
  int agreed_valid = 0;
  int explained = 0;
};

template <class Ours, class Explained>
Tally compare(const std::vector<Sample>& samples, const std::vector<std::string>& verdicts, Ours ours,
              Explained explained) {
  Tally tally;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& number = samples[i].number;
    const bool mine = ours(number);
    const bool theirs = stdnum_valid(verdicts[i]);
    SCOPED_TRACE(number + " → stdnum: " + verdicts[i]);
    if (mine == theirs) {
      tally.agreed_valid += mine;
    } else {
      EXPECT_TRUE(explained(number, theirs)) << "an unexplained difference";
      ++tally.explained;
    }
  }
  return tally;
}

TEST_F(StdnumOracle, OrganisationNumbers) {
  std::vector<Sample> samples = {{"org", "123456785"}};
  Generator generate(29002);
  for (int i = 0; i < per_family; ++i) samples.push_back({"org", generate.organisation()});
  const auto tally = compare(samples, judge(samples), flags::organisation_number_valid,
                             [](const std::string& number, bool theirs) {
                               // stdnum does not require the first digit to be 8 or 9; we do.
                               return theirs && number[0] != '8' && number[0] != '9';
                             });
  EXPECT_FALSE(flags::organisation_number_valid("123456785"));
  EXPECT_GE(tally.agreed_valid, per_family / 10);
  EXPECT_GE(tally.explained, 1);
}

TEST_F(StdnumOracle, AccountNumbers) {
  std::vector<Sample> samples = {{"konto", "00003305872"}, {"konto", "00001663665"}};
  Generator generate(29003);
  for (int i = 0; i < per_family; ++i) samples.push_back({"konto", generate.account()});
  const auto verdicts = judge(samples);
  const auto tally = compare(samples, verdicts, flags::account_number_valid, [](const std::string& number, bool) {
    // stdnum reads eleven digits beginning 0000 as a seven-digit postgiro number checked by
    // MOD10; we check every eleven digits by MOD11.
    return number.starts_with("0000");
  });
  EXPECT_TRUE(flags::account_number_valid("00003305872"));
  EXPECT_FALSE(stdnum_valid(verdicts[0]));
  EXPECT_FALSE(flags::account_number_valid("00001663665"));
  EXPECT_TRUE(stdnum_valid(verdicts[1]));
  EXPECT_GE(tally.agreed_valid, per_family / 10);
  EXPECT_GE(tally.explained, 2);
}

TEST_F(StdnumOracle, Ibans) {
  std::vector<Sample> samples = {{"iban", "NO10860111179471"}};
  Generator generate(29004);
  for (int i = 0; i < per_family; ++i) samples.push_back({"iban", generate.iban()});
  const auto verdicts = judge(samples);
  int agreed_valid = 0;
  int format_only = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& number = samples[i].number;
    const std::string& verdict = verdicts[i];
    const bool ours = flags::iban_valid(number);
    SCOPED_TRACE(number + " → stdnum: " + verdict);
    if (stdnum_valid(verdict)) {
      EXPECT_TRUE(ours) << "stdnum takes it, we refuse it";
      ++agreed_valid;
    } else if (ours) {
      // We check no per-country length or format, only the MOD 97-10 remainder.
      EXPECT_TRUE(contains(verdict, "mod97=1"));
      ++format_only;
    }
    if (number.size() >= 15) {
      EXPECT_EQ(ours, contains(verdict, "mod97=1")) << "the bare remainder differs";
    }
  }
  EXPECT_TRUE(flags::iban_valid("NO10860111179471"));
  EXPECT_GE(agreed_valid, per_family / 10);
  EXPECT_GE(format_only, 1);
}

TEST_F(StdnumOracle, KidMod10IsLuhn) {
  Generator generate(29005);
  std::vector<Sample> samples;
  for (int i = 0; i < per_family; ++i) samples.push_back({"luhn", generate.kid()});
  const auto tally = compare(samples, judge(samples), flags::kid_mod10_fits, [](const std::string&, bool) { return false; });
  EXPECT_GE(tally.agreed_valid, per_family / 10);
}

}  // namespace
