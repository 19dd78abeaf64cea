// Unpacking and verifying a 100 MB release against sha256sum over the same files, measured in the
// same run (make bench). The release is made at start by tools/release/make_release.py under a
// key made for the run, and everything is removed at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/hex.hpp"
#include "orbrand_app/updater.hpp"

#ifndef ORBRAND_SOURCE_DIR
#error "the benchmark needs the source folder"
#endif

namespace {

namespace fs = std::filesystem;

// The constructor returns early at the first step that fails and sets `ok` last, so a half-made
// release leaves `ok` false and both benchmarks skip instead of measuring it.
struct Release {
  fs::path folder;
  fs::path archive;
  base::ed25519::PublicKey key{};
  std::string file_list;  // the unpacked files, quoted, for sha256sum
  bool ok = false;

  Release() {
    folder = fs::temp_directory_path() / ("orbrand-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "app" / "Orbrand.app" / "lib");
    // The fixed seed gives the same bytes in every run, and random bytes hardly compress, so the
    // archive stays about as large as the files in it.
    std::mt19937_64 random(7);
    // 4 << 20 bytes is 4 MiB, and 25 files of it make the 100 << 20 bytes both benchmarks report
    // as processed; change one and the other must follow.
    std::string block(4 << 20, '\0');
    for (int i = 0; i < 25; ++i) {
      // The block is refilled for each file, so the 25 parts differ from one another.
      for (std::size_t at = 0; at + 8 <= block.size(); at += 8) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + at, &value, 8);
      }
      std::ofstream(folder / "app" / "Orbrand.app" / "lib" / ("part-" + std::to_string(i)), std::ios::binary) << block;
    }
    const std::string script = std::string(ORBRAND_SOURCE_DIR) + "/tools/release/make_release.py";
    const fs::path key_file = folder / "key";
    const std::string make_key = "/usr/bin/python3 '" + script + "' --new-key '" + key_file.string() + "' > '" +
                                 (folder / "public").string() + "'";
    if (std::system(make_key.c_str()) != 0) return;
    std::ifstream in(folder / "public");
    std::string hex;
    in >> hex;
    const auto bytes = base::hex::decode(hex);
    // The copy below writes into an array of fixed size without a bound of its own, so a key of
    // another length has to stop here.
    if (!bytes || bytes->size() != key.size()) return;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    archive = folder / "release.zip";
    const std::string make = "/usr/bin/python3 '" + script + "' '" + (folder / "app").string() + "' '" +
                             key_file.string() + "' '" + archive.string() + "' --version 0.39.0 > /dev/null";
    if (std::system(make.c_str()) != 0) return;
    ok = true;
  }
  ~Release() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(folder, ignored);
  }
};

Release& release() {
  // Made at the first call and shared by both benchmarks; as a static it is destroyed at normal
  // exit, which removes the folder.
  static Release made;
  return made;
}

void BM_UnpackAndVerify(benchmark::State& state) {
  Release& r = release();
  if (!r.ok) {
    state.SkipWithError("the release could not be made");
    return;
  }
  // The version has to stay the one passed to make_release.py with `--version`.
  const orbrand::updater::Latest latest{"0.39.0", "", "", ""};
  for (auto _ : state) {
    // Clearing the last round's files is kept out of the measured time.
    state.PauseTiming();
    const fs::path into = r.folder / "unpacked";
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    // `verify` runs only when `unpack` succeeded, since it reads what that step wrote.
    if (!orbrand::updater::unpack(r.archive, into).ok() ||
        !orbrand::updater::verify(into / "Orbrand.app", latest, r.key).ok()) {
      state.SkipWithError("the release did not verify");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_UnpackAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// sha256sum over the files the release unpacks to.
void BM_Sha256sum(benchmark::State& state) {
  Release& r = release();
  if (!r.ok) {
    state.SkipWithError("the release could not be made");
    return;
  }
  const fs::path files = r.folder / "app" / "Orbrand.app";
  const std::string command = "cd '" + files.string() + "' && /usr/bin/sha256sum lib/* > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
// The hashing happens in a child process, which this process's own CPU time would not include, so
// real time is measured; it also covers starting the shell.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
