// The run environment: which of the daemon's variables pass, the folders, the proxy.

#include "orbrand_sandbox/env.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "testing/support.hpp"

namespace {

using tavik_provider::Pairs;
using testing_support::ScopedEnv;

constexpr const char* passed[] = {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "USER", "LOGNAME", "SHELL", "TZ"};

TEST(ForRun, Table) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<const char*, const char*>> daemon;  // every other pass-through variable unset
    std::string home, tmp;
    std::optional<std::string> proxy;
    Pairs want;
  };
  const std::string proxy = "http://bot-1:secret@127.0.0.1:4321";
  const Pairs folders = {{"HOME", "/b/home"}, {"TMPDIR", "/b/tmp"}, {"TMP", "/b/tmp"}, {"TEMP", "/b/tmp"}};
  const Pairs proxies = {{"HTTPS_PROXY", proxy}, {"https_proxy", proxy}, {"HTTP_PROXY", proxy}, {"http_proxy", proxy},
                         {"NO_PROXY", "127.0.0.1,localhost,::1"}, {"no_proxy", "127.0.0.1,localhost,::1"}};
  auto joined = [](Pairs a, const Pairs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"nothing set, no proxy: only the folders", {}, "/b/home", "/b/tmp", std::nullopt, folders},
      {"every variable set, in the fixed order whatever the order of setting",
       {{"TZ", "Europe/Oslo"}, {"SHELL", "/bin/zsh"}, {"LOGNAME", "ada"}, {"USER", "ada"}, {"LC_CTYPE", "nb_NO.UTF-8"},
        {"LC_ALL", "C.UTF-8"}, {"LANG", "nb_NO.UTF-8"}, {"PATH", "/usr/bin:/bin"}},
       "/b/home", "/b/tmp", std::nullopt,
       joined({{"PATH", "/usr/bin:/bin"}, {"LANG", "nb_NO.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"LC_CTYPE", "nb_NO.UTF-8"},
               {"USER", "ada"}, {"LOGNAME", "ada"}, {"SHELL", "/bin/zsh"}, {"TZ", "Europe/Oslo"}},
              folders)},
      {"an empty value passes; invalid UTF-8 is left out",
       {{"LANG", ""}, {"USER", "\xff\xfe"}, {"TZ", "UTC"}}, "/b/home", "/b/tmp", std::nullopt,
       joined({{"LANG", ""}, {"TZ", "UTC"}}, folders)},
      {"with a proxy: the six proxy variables last",
       {{"PATH", "/usr/bin"}}, "/b/home", "/b/tmp", proxy, joined(joined({{"PATH", "/usr/bin"}}, folders), proxies)},
      {"folders that are not UTF-8 carry U+FFFD; values are not quoted",
       {}, "/b/h\xffme", "/b/t mp \"q\"", std::nullopt,
       {{"HOME", "/b/h\xEF\xBF\xBDme"}, {"TMPDIR", "/b/t mp \"q\""}, {"TMP", "/b/t mp \"q\""}, {"TEMP", "/b/t mp \"q\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const char* name : passed) {
      const char* value = nullptr;
      for (const auto& [set, to] : c.daemon)
        if (std::string_view(set) == name) value = to;
      scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    const Pairs got = orbrand_sandbox::env::for_run(c.home, c.tmp, c.proxy);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(orbrand_sandbox::env::for_run(c.home, c.tmp, c.proxy), got) << "two calls differ";
  }
}

}  // namespace
