// The composer on the main view without a window: sending, attaching files against real files in
// a temporary folder, the chips, the clipboard's entries, pasted pictures on disk, the folder
// action, and `select`.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "orbrand_app/composer.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace composer = orbrand::view::composer;
using app_testing::bot_json;
using app_testing::item_json;
using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;

// Loading the list also selects the first bot and can queue requests for it. The closing `sent()`
// hands over and drops those lines, so a test afterwards sees only what it caused itself.
void with_bots(Window& w, const std::vector<std::string>& bots) {
  w.take(reply_line(901, "bots", list(bots)));
  w.sent();
}

// The doubled braces are fmt's escape for literal ones. The name goes in unescaped, so a quote,
// backslash or control character in it would break the JSON.
std::string named_bot(std::string_view id, std::string_view name) {
  return fmt::format(R"({{"id":"{}","name":"{}","role":"","instructions":"","agent":"tavik","color":1,)"
                     R"("status":"idle","last_activity_at":null,"created_at":"2025-03-01T08:00:00Z"}})",
                     id, name);
}

// Returns the path so a file can be made in the middle of an expression. The stream is a temporary
// that closes at the end of its statement, so the content is on disk before the return. An
// existing file is overwritten.
fs::path touch(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Expected notices are built from the same catalogue key as the app's text, so rewording the
// catalogue does not break these tests.
std::string unreadable(std::string_view name) {
  return orbrand_i18n::format(orbrand_i18n::Lang::En, "app.composer.file_unreadable", {{"name", name}});
}
// Initialized before `main`, so the lookup has to work without any set-up by a test. The 5 must
// equal the composer's own limit.
const std::string too_many =
    orbrand_i18n::format(orbrand_i18n::Lang::En, "app.composer.files_max", {{"max", 5}});

TEST(ComposerSubmit, SendsOnlyWhatCanGo) {
  struct Case {
    std::string_view name;
    bool connected;
    bool selected;
    std::string text;
    std::vector<std::string> files;
    std::string sent;  // the line after its id; empty: nothing sent and nothing changes
  };
  // Whitespace alone counts as nothing to send only while no file is attached. With a file it goes
  // out untrimmed, and with no files the `files` key is left out altogether.
  const std::vector<Case> cases = {
      {"no bot", true, false, "hello", {"/f/a.pdf"}, ""},
      {"not connected", false, true, "hello", {"/f/a.pdf"}, ""},
      {"blank text, no files", true, true, " \n\t \n", {}, ""},
      {"blank text with a file goes as typed", true, true, " \n", {"/f/a.pdf"},
       R"("method":"send","params":{"bot":"a","text":" \n","files":["/f/a.pdf"]}})"},
      {"text as typed, files in order", true, true, "  Hei!\nTo linjer  ", {"/f/b.txt", "/f/a.pdf"},
       R"("method":"send","params":{"bot":"a","text":"  Hei!\nTo linjer  ","files":["/f/b.txt","/f/a.pdf"]}})"},
      {"text alone", true, true, "hello", {}, R"("method":"send","params":{"bot":"a","text":"hello"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    with_bots(w, {bot_json("a")});
    // The first bot of the list is taken as the selected one.
    if (!c.selected) w.view.state().selected.reset();
    if (!c.connected) w.take("");  // the link is lost
    auto& state = w.view.state();
    state.composer.text = c.text;
    state.composer_files = c.files;
    state.composer_notice = "an earlier notice";
    composer::submit(w.view);
    // Taken once into a local, because `sent()` empties the queue and a second call would find
    // nothing.
    const auto sent = w.sent();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(state.composer.text, c.text);
      EXPECT_EQ(state.composer_files, c.files);
      EXPECT_TRUE(state.composer_notice);
    } else {
      // An assert rather than an expect, since `sent[0]` below must not be read from an empty
      // list.
      ASSERT_EQ(sent.size(), 1u);
      // The line opens with a request id that depends on how many requests went before, so the
      // comparison starts at the method key.
      EXPECT_EQ(sent[0].substr(sent[0].find("\"method\"")), c.sent);
      EXPECT_EQ(state.composer.text, "");
      EXPECT_TRUE(state.composer_files.empty());
      EXPECT_FALSE(state.composer_notice);
    }
  }
}

TEST(ComposerFiles, AddFilesOverTheEdgeCases) {
  testing_support::TempHome home;
  const fs::path dir = home.path() / "drop";
  std::vector<std::string> six;
  for (int i = 1; i <= 6; ++i) six.push_back(touch(dir / fmt::format("f{}.pdf", i)).string());
  const std::string folder = (dir / "folder.pdf").string();
  // A folder whose name carries an accepted extension: a check of the name alone would let it
  // through, so this needs the look at the file's kind.
  fs::create_directories(folder);
  const std::string bare = touch(dir / "README").string();
  const std::string refused = touch(dir / "tool.exe").string();
  const std::string missing = (dir / "gone.pdf").string();
  // The byte E9 on its own is not valid UTF-8. The file system must accept such raw bytes in a
  // name for this file to exist at all.
  const std::string not_utf8 = touch(dir / "r\xE9sum\xE9.pdf").string();
  const std::string picture = touch(dir / "Photo.JPG").string();

  struct Case {
    std::string_view name;
    std::vector<std::string> attached;
    std::vector<std::string> dropped;
    std::vector<std::string> after;
    std::optional<std::string> notice;
  };
  // The expected notices fix the order of the checks for each path: readable first, then the
  // limit, then the duplicate. With five attached, a bad sixth reports itself as unreadable, while
  // a repeat of an attached file reports the limit, although with room left it would be skipped
  // silently.
  const std::vector<Case> cases = {
      {"six files: five taken, the limit told", {}, six,
       {six[0], six[1], six[2], six[3], six[4]}, too_many},
      {"an attached file is skipped silently", {six[0]}, {six[0], six[1]}, {six[0], six[1]}, std::nullopt},
      {"the same file by other components", {six[0]}, {(dir / "." / "" / "f1.pdf").string() }, {six[0]}, std::nullopt},
      {"five attached, one of them again: the limit", {six[0], six[1], six[2], six[3], six[4]}, {six[0]},
       {six[0], six[1], six[2], six[3], six[4]}, too_many},
      {"five attached, an unreadable sixth: unreadable first", {six[0], six[1], six[2], six[3], six[4]},
       {bare}, {six[0], six[1], six[2], six[3], six[4]}, unreadable("README")},
      {"a folder, the others still taken", {}, {folder, six[0]}, {six[0]}, unreadable("folder.pdf")},
      {"no extension", {}, {six[0], bare}, {six[0]}, unreadable("README")},
      {"a refused extension", {}, {refused, picture}, {picture}, unreadable("tool.exe")},
      {"a missing file", {}, {missing}, {}, unreadable("gone.pdf")},
      {"a name that is not UTF-8", {}, {not_utf8, six[2]}, {six[2]}, unreadable("r\uFFFDsum\uFFFD.pdf")},
      {"the last refusal is told", {}, {bare, refused}, {}, unreadable("tool.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.view.state().composer_files = c.attached;
    // Set beforehand so that the cases expecting no notice prove that the call clears an old one.
    w.view.state().composer_notice = "an earlier notice";
    composer::add_files(w.view, c.dropped);
    EXPECT_EQ(w.view.state().composer_files, c.after);
    EXPECT_EQ(w.view.state().composer_notice, c.notice);
  }
}

TEST(ComposerFiles, ChipsAndRemoving) {
  struct Case {
    std::string path;
    std::string name;
    bool thumbnail;
  };
  // The thumbnail hangs on the last extension alone, in any letter case: `x.png.pdf` gets none,
  // and neither does `/p/png`, which has no dot. A bad byte is shown as U+FFFD in the name but
  // does not cost the picture its thumbnail. These paths do not exist, so no chip depends on
  // reading the file.
  const std::vector<Case> cases = {
      {"/p/Photo.JPG", "Photo.JPG", true}, {"/p/Scan.HEIC", "Scan.HEIC", false}, {"/p/notes.txt", "notes.txt", false},
      {"/p/a.jpeg", "a.jpeg", true},       {"/p/a.PnG", "a.PnG", true},          {"/p/a.gif", "a.gif", true},
      {"/p/a.tif", "a.tif", true},         {"/p/a.TIFF", "a.TIFF", true},        {"/p/png", "png", false},
      {"/p/x.png.pdf", "x.png.pdf", false}, {"/p/\xFF.png", "\uFFFD.png", true}, {"/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto chip = composer::outgoing_chip(c.path);
    EXPECT_EQ(chip.name, c.name);
    EXPECT_EQ(chip.thumbnail, c.thumbnail);
  }

  Window w;
  w.view.state().composer_files = {"/p/1.pdf", "/p/2.pdf", "/p/3.pdf"};
  // Removal goes by position, so the later files move down: `/p/2.pdf` is at index 0 afterwards
  // and index 2 is past the end.
  composer::remove_file(w.view, 0);
  EXPECT_EQ(w.view.state().composer_files, (std::vector<std::string>{"/p/2.pdf", "/p/3.pdf"}));
  composer::remove_file(w.view, 2);  // a stale chip: nothing
  EXPECT_EQ(w.view.state().composer_files.size(), 2u);
  const auto chips = composer::outgoing(w.view.state());
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[1].name, "3.pdf");
}

TEST(ComposerFiles, UriLists) {
  struct Case {
    std::string_view list;
    std::vector<std::string> paths;
  };
  // Lines may end in CRLF or LF, the scheme matches in any case, and the host must be empty or
  // localhost. Escapes are decoded to raw bytes and the result is not normalized, so `%2F..%2F`
  // gives `/x//../etc`. A cut-off escape drops its line. The NUL case states its length of 11,
  // because a plain literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"file:///home/u/a.pdf\r\nfile:///home/u/b%20c.txt\r\n", {"/home/u/a.pdf", "/home/u/b c.txt"}},
      {"# a comment\nfile://localhost/x/y.png\nhttps://example.com/z.pdf\nfile://other/x.pdf\n", {"/x/y.png"}},
      {"file:///x/r%E9sum%E9.pdf", {"/x/r\xE9sum\xE9.pdf"}},
      {"FILE:///x/%2F..%2Fetc", {"/x//../etc"}},
      {"file:///x/bad%2", {}},
      {"file:///x/nul%00.pdf", {std::string("/x/nul\0.pdf", 11)}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(composer::paths_from_uri_list(c.list), c.paths);
  }
  // A NUL byte in a path never reaches the system call as a shorter path.
  testing_support::TempHome home;
  // This file is what a path cut at the NUL would hit: the full string ends in `.pdf` and passes
  // by extension, while a C call would stop at `nul` and find it.
  touch(home.path() / "nul");
  Window w;
  composer::add_files(w.view, {(home.path() / "nul").string() + std::string("\0.pdf", 5)});
  EXPECT_TRUE(w.view.state().composer_files.empty());
}

// Only the eight signature bytes are real; the rest is no image data. That is enough here because
// a picture is accepted by how it begins, without being decoded.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
const std::string jpeg = "\xFF\xD8\xFF\xE0jpeg";

TEST(ComposerPaste, TheClipboardsEntries) {
  testing_support::TempHome home;
  // The saved name carries local time, so the zone is pinned to give the same name on every
  // machine.
  testing_support::ScopedTz tz("Europe/Oslo");
  const fs::path temp = home.path() / "tmp";
  fs::create_directories(temp);
  const fs::path own = temp / fmt::format("orbrand-{}", ::getuid());
  const std::string text_file = touch(home.path() / "notes.txt").string();
  const std::string webp_notice = orbrand_i18n::lookup(orbrand_i18n::Lang::En, "app.composer.picture_unreadable");
  using composer::ClipEntry;
  using composer::ClipFiles;
  using composer::ClipPicture;
  using composer::ClipText;

  struct Case {
    std::string_view name;
    std::vector<ClipEntry> clipboard;
    // True means the paste was used up by the composer; false leaves the text to be pasted the
    // ordinary way.
    bool taken;
    std::vector<std::string> files;
    std::optional<std::string> notice;
  };
  // 2025-03-01T08:00:00Z is 09.00.00 in Oslo.
  const std::vector<Case> cases = {
      {"a PNG picture", {ClipPicture{"image/png", png}}, true, {(own / "Pasted picture 09.00.00.png").string()},
       std::nullopt},
      {"PNG and text: the picture, not the text", {ClipText{"words"}, ClipPicture{"image/png", png}}, true,
       {(own / "Pasted picture 09.00.00 2.png").string()}, std::nullopt},
      {"a JPEG", {ClipPicture{"image/jpeg", jpeg}}, true, {(own / "Pasted picture 09.00.00.jpg").string()},
       std::nullopt},
      {"WebP with text: the text pastes", {ClipPicture{"image/webp", "RIFF....WEBP"}, ClipText{"words"}}, false, {},
       webp_notice},
      {"WebP alone: taken, with the notice", {ClipPicture{"image/webp", "RIFF....WEBP"}}, true, {}, webp_notice},
      {"claimed PNG that is not one", {ClipPicture{"image/png", "<html>"}}, true, {}, webp_notice},
      {"an empty picture", {ClipPicture{"image/png", ""}}, true, {}, webp_notice},
      {"a file list", {ClipFiles{{text_file}}, ClipText{text_file}}, true, {text_file}, std::nullopt},
      {"plain text", {ClipText{"just words"}}, false, {}, std::nullopt},
      {"nothing", {}, false, {}, std::nullopt},
  };
  // The cases share one temporary folder and their order matters. The second PNG gets the suffix `
  // 2` because the first is still there, while the JPEG needs none since its extension makes the
  // name free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    const bool taken = composer::paste(w.view, c.clipboard, {.temporary_folder = temp});
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(w.view.state().composer_files, c.files);
    EXPECT_EQ(w.view.state().composer_notice, c.notice);
  }
  // The folder is the user's alone, and so is every picture.
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  // The mask drops the file type bits that `st_mode` also holds, leaving the permissions alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(own)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  std::ifstream first(own / "Pasted picture 09.00.00.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), png);
}

TEST(ComposerPaste, TheTemporaryFolderIsGuarded) {
  testing_support::TempHome home;
  const fs::path temp = home.path() / "tmp";
  const fs::path own = temp / fmt::format("orbrand-{}", ::getuid());
  fs::create_directories(temp);

  // Another user's planted link in its place: refused, nothing written through it.
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, own);
  Window w;
  // The paste still counts as taken when saving fails; the failure is told through the notice.
  EXPECT_TRUE(composer::paste(w.view, {composer::ClipPicture{"image/png", png}}, {.temporary_folder = temp}));
  EXPECT_TRUE(w.view.state().composer_files.empty());
  ASSERT_TRUE(w.view.state().composer_notice);
  EXPECT_NE(w.view.state().composer_notice->find("is not a folder of this user"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself and not the folder it points to, which frees the name for a real
  // folder.
  fs::remove(own);

  // A folder of ours left open to others is closed again; a planted file keeps its name.
  fs::create_directories(own);
  fs::permissions(own, fs::perms::all);
  // The planted file holds the wanted name, so the picture must go to `p 2.png` instead of being
  // written into a file somebody else may have made.
  touch(own / "p.png", "planted");
  const auto saved = MUST(composer::save_picture(temp, "p", "png", png));
  EXPECT_EQ(saved, own / "p 2.png");
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);

  // A temporary folder that cannot be written gives the system's text.
  const auto failed = composer::save_picture(home.path() / "no such folder", "p", "png", png);
  ASSERT_FALSE(failed.ok());
  // The temporary folder itself is not created on demand; only the user's folder inside it is.
  EXPECT_EQ(failed.error().message(), "No such file or directory");
}

TEST(ComposerPaste, ALargePictureIsSavedWhole) {
  testing_support::TempHome home;
  std::string big = png;
  // Growing the string keeps its beginning, so the PNG signature survives. At 209,715,200 bytes it
  // is far more than a single write can be relied on to accept, so a short write must be
  // continued.
  big.resize(200u * 1024 * 1024, 'p');
  Window w;
  EXPECT_TRUE(composer::paste(w.view, {composer::ClipPicture{"image/png", big}}, {.temporary_folder = home.path()}));
  ASSERT_EQ(w.view.state().composer_files.size(), 1u);
  EXPECT_EQ(fs::file_size(w.view.state().composer_files[0]), big.size());
}

TEST(ComposerFolder, RevealsTheNewestSavedFileElseOpensTheFolder) {
  testing_support::TempHome home;
  const fs::path folders = home.path() / "Orbrand";
  testing_support::ScopedEnv folders_env("ORBRAND_FOLDERS", folders.c_str());
  const fs::path older = touch(home.path() / "out" / "older.pdf");
  const fs::path newer = touch(home.path() / "out" / "newer.pdf");

  Window w;
  with_bots(w, {named_bot("a", " ../Kunder: 2025/mars "), named_bot("b", "Nobody")});
  w.view.open_folder();  // none selected
  w.view.select("a");
  // The saved file's path is known only from the text of the notice, so this wording has to match
  // what the folder action looks for.
  const auto notice = [](std::int64_t seq, const fs::path& file) {
    return item_json(seq, "notice", fmt::format("📄 Saved {}", file.string()));
  };
  // Replies are matched to a bot by request id, so 14 must be an id the window used to fetch this
  // bot's items. A change in the number of earlier requests shifts it.
  w.take(reply_line(14, "items", list({notice(1, older), item_json(2, "user", "hi"), notice(3, newer)})));
  w.view.open_folder();
  EXPECT_EQ(w.platform.revealed, (std::vector<fs::path>{newer}));
  // Existence is checked at each call, not when the notice arrives, so the next call falls back to
  // the older file.
  fs::remove(newer);
  w.view.open_folder();
  EXPECT_EQ(w.platform.revealed.back(), older);
  fs::remove(older);

  // No saved file left: the folder, only when it exists as a folder.
  w.view.open_folder();
  EXPECT_TRUE(w.platform.paths.empty());
  // From ` ../Kunder: 2025/mars `: the slashes and the colon become dashes, giving ` ..-Kunder-
  // 2025-mars `, and the spaces and dots at the ends are then stripped.
  const fs::path folder = folders / "-Kunder- 2025-mars";
  touch(folder);  // a file by that name is no folder
  w.view.open_folder();
  EXPECT_TRUE(w.platform.paths.empty());
  fs::remove(folder);
  fs::create_directories(folder);
  w.view.open_folder();
  EXPECT_EQ(w.platform.paths, (std::vector<fs::path>{folder}));
  // Still the two reveals from before: opening the folder does not also reveal a file.
  EXPECT_EQ(w.platform.revealed.size(), 2u);

  struct Case {
    std::string_view name;
    std::string_view folder;
  };
  // Slash, colon, backslash and NUL each become a dash, so a name stays a single path component.
  // Leading dots go, which rules out hidden folders and `..`, and letters outside ASCII are kept.
  for (const auto& c : std::vector<Case>{{"a/b:c\\d", "a-b-c-d"}, {"...hidden", "hidden"}, {" . x ", "x"},
                                        {std::string_view("nul\0x", 5), "nul-x"}, {"Ærlig Øst", "Ærlig Øst"}}) {
    EXPECT_EQ(composer::bot_folder("/f", c.name), fs::path("/f") / c.folder) << c.name;
  }
}

TEST(ComposerSelect, KeepsTheTextAndFetchesOncePerThread) {
  Window w;
  with_bots(w, {bot_json("a"), bot_json("b")});
  // Loading the list already selected `a` and asked for its items. Both traces are wiped to start
  // from no selection, but the id counter runs on, hence the 15 below.
  w.view.state().selected.reset();
  w.view.state().items_requests.clear();
  w.view.select("a");
  EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":15,"method":"items","params":{"bot":"a","before":null,"limit":200}})"}));
  EXPECT_EQ(w.view.state().items_requests.at(15), "a");
  auto& state = w.view.state();
  state.composer.text = "half a thought";
  state.composer_files = {"/p/a.pdf"};
  state.composer_notice = "a notice";
  w.view.select("a");  // the same bot: the files stay; its fetch still waits, so it is asked again
  EXPECT_EQ(state.composer_files.size(), 1u);
  EXPECT_TRUE(state.composer_notice);
  EXPECT_EQ(w.sent().size(), 1u);
  // The draft text belongs to the composer and follows the user to the next bot; the files and the
  // notice are dropped on a change of bot.
  w.view.select("b");
  EXPECT_EQ(w.sent().size(), 1u);
  EXPECT_EQ(state.composer.text, "half a thought");
  EXPECT_TRUE(state.composer_files.empty());
  EXPECT_FALSE(state.composer_notice);
  w.take("");  // offline: selecting sends nothing
  w.view.select("a");
  EXPECT_TRUE(w.sent().empty());
  EXPECT_EQ(state.selected, "a");
}

}  // namespace
