// A save killed at any moment leaves "config.json" either the old file or the new one,
// whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "store/config_store.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SaveConfigCrashSafety, KilledSavesLeaveOldOrNewWhole) {
  test::TempDir dir;
  // Two settings of different sizes, so a torn write would show.
  const Config a{"a-token-0123456789", "en", std::string(3000, 'A'), {}};
  const Config b{"b-token-0123456789", "vi", {}, std::string(70'000, 'B')};
  const std::string text_a = config_to_text(a);
  const std::string text_b = config_to_text(b);
  ASSERT_TRUE(save_config(a, dir.path()).has_value());

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int saw_a = 0;
  int saw_b = 0;
  for (int round = 0; round < 300; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves alternate for as long as the child lives.
      for (int i = 0;; ++i) (void)save_config(i % 2 ? a : b, dir.path());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    const std::string now = read_text(dir / "config.json");
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size();
    (now == text_a ? saw_a : saw_b)++;
    const auto loaded = parse_config(now);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == a || *loaded == b);
  }
  // Both outcomes happened, so the kills did land mid-way through the saves.
  EXPECT_GT(saw_a, 0);
  EXPECT_GT(saw_b, 0);
}

}  // namespace
}  // namespace kr
