// The desktop layer with the real programs: xclip on a virtual X server (read back with xclip
// itself) and xdg-open handing the address to the program BROWSER names.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "orbrand_engine/desktop.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace desktop = orbrand_engine::desktop;
using testing_support::ScopedEnv;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// This process's children, "ended" (a zombie) or "running" each.
std::vector<std::string> children() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name may hold spaces and parentheses: the fields go on after its last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, parent;
    if (rest >> state >> parent && parent == std::to_string(::getpid())) out.push_back(state == "Z" ? "ended" : "running");
  }
  return out;
}

const std::string post = "Første linje\n\nSe https://a.example/?q=1&r=2 😀👨\u200d👩\u200d👧\n'$(id)' \"`x`\"\n";

// Run only inside the virtual X server that the test below starts.
TEST(DesktopInsideX, DISABLED_CopiesToTheClipboard) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  MUST(desktop::copy(desktop::Programs{}, post));
  const auto pasted = testing_support::run({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
  EXPECT_EQ(pasted.exit_code, 0) << pasted.err;
  EXPECT_EQ(pasted.out, post);
}

TEST(DesktopClipboard, XclipHoldsTheExactPost) {
  REQUIRE_PROGRAM("/usr/bin/xvfb-run");
  REQUIRE_PROGRAM("/usr/bin/xclip");
  REQUIRE_PROGRAM("/usr/bin/xauth");
  // xclip keeps serving the selection in the background until the X server ends with xvfb-run;
  // this process takes in what xvfb-run leaves behind and reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto inside = testing_support::run(
      {"/usr/bin/xvfb-run", "-a", std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_also_run_disabled_tests", "--gtest_filter=DesktopInsideX.DISABLED_CopiesToTheClipboard"});
  EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;  // no children left
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of the X session is still running";
}

TEST(DesktopClipboard, NoGraphicalSession) {
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  const auto copied = desktop::copy(desktop::Programs{}, post);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().to_string(), "no graphical session");
}

TEST(DesktopOpener, XdgOpenHandsTheAddressToTheBrowser) {
  REQUIRE_PROGRAM("/usr/bin/xdg-open");
  testing_support::TempHome home;
  // No desktop and no display: xdg-open goes to BROWSER and to nothing else on this machine.
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv desktop_name("XDG_CURRENT_DESKTOP", nullptr);
  ScopedEnv session("DESKTOP_SESSION", nullptr);
  ScopedEnv kde("KDE_FULL_SESSION", nullptr);
  ScopedEnv gnome("GNOME_DESKTOP_SESSION_ID", nullptr);
  const auto folder = home.path() / "browsers";
  std::filesystem::create_directories(folder);
  const auto script = [&](const std::string& name, int exit_code) {
    const auto path = folder / name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (folder / (name + ".args")).string()
                        << "'\nexit " << exit_code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const auto release = folder / "release";
  const std::string address = "https://x.com/intent/post?text=Hei+%26+%24%28id%29%0A%F0%9F%98%80&x=';rm -rf $HOME'";
  {
    ScopedEnv browser("BROWSER", script("recorder", 0).c_str());
    EXPECT_TRUE(MUST(desktop::open(desktop::Programs{}, address)));
    EXPECT_EQ(read_file(folder / "recorder.args"), "1\n" + address + "\n");
  }
  {
    ScopedEnv browser("BROWSER", script("failing", 1).c_str());
    EXPECT_FALSE(MUST(desktop::open(desktop::Programs{}, address)));
  }
  {
    // A browser that keeps the opener waiting (no desktop, the browser in the foreground): the
    // post counts as opened after the wait, and the opener is reaped by a later call. The browser
    // holds on until the test lets it go, so the wait is what ends the call.
    const auto held = folder / "held";
    std::ofstream(held) << "#!/bin/sh\ni=0\nwhile [ ! -e '" << release.string()
                        << "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n";
    ::chmod(held.c_str(), 0755);
    ScopedEnv browser("BROWSER", held.c_str());
    desktop::Programs quick;
    quick.wait = std::chrono::milliseconds(100);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(MUST(desktop::open(quick, address)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(children(), std::vector<std::string>{"running"}) << "the opener still waits for the browser";
  }
  {
    // Once it has ended, the next call takes it: no zombie of it is left.
    std::ofstream(release).flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (children() != std::vector<std::string>{"ended"} && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(children(), std::vector<std::string>{"ended"});
    ScopedEnv browser("BROWSER", script("recorder", 0).c_str());
    EXPECT_TRUE(MUST(desktop::open(desktop::Programs{}, address)));
    EXPECT_EQ(children(), std::vector<std::string>{}) << "no zombie left";
  }
  desktop::Programs missing;
  missing.opener = folder / "no-opener";
  const auto opened = desktop::open(missing, address);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().to_string(), "");
}

}  // namespace
