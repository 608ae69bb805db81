// A save killed at any moment leaves "config.json" either the old file or the new one,
// whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "store/config_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

using test::read_text;

TEST(SaveConfigCrashSafety, KilledSavesLeaveOldOrNewWhole) {
  test::TempDir dir;
  // Two settings of different sizes, so a torn write would show.
  const Config a{"a-token-0123456789", "en", std::string(3000, 'A'), {}};
  const Config b{"b-token-0123456789", "vi", {}, std::string(70'000, 'B')};
  const std::string text_a = config_to_text(a);
  const std::string text_b = config_to_text(b);
  ASSERT_TRUE(save_config(a, dir.path()).has_value());

  // Kill at random moments within a few saves' time, measured here since sanitizers and
  // a busy machine change it a lot.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(save_config(i % 2 ? a : b, dir.path()).has_value());
  const auto save_us = std::max<long>(50, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                                  .count() /
                                              10);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> delay_us(0, 4 * save_us);
  int saw_a = 0;
  int saw_b = 0;
  int interrupted = 0;
  for (int round = 0; round < 300; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves alternate for as long as the child lives; the parent hears of the first.
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        (void)save_config(i % 2 ? a : b, dir.path());
        if (i == 0) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    if (std::filesystem::exists(dir / "config.json.tmp")) ++interrupted;
    const std::string now = read_text(dir / "config.json");
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size();
    (now == text_a ? saw_a : saw_b)++;
    const auto loaded = parse_config(now);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == a || *loaded == b);
  }
  // Some kills landed in the middle of a save (its temporary file was left behind).
  EXPECT_GT(interrupted, 0);
  // Both outcomes happened, so the kills did land mid-way through the saves.
  EXPECT_GT(saw_a, 0);
  EXPECT_GT(saw_b, 0);
}

}  // namespace
}  // namespace kr
