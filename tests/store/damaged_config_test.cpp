// Damaged settings files, up to 50 MB, at start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "store/config_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Matches exactly 64 lowercase hex characters. Every token in the damaged cases below is 16 or 18
// characters, holds 'g' or 'h', or is a number, so none of them passes. A pass therefore shows the
// token was made anew rather than kept.
bool is_fresh_token(const std::string& token) {
  return std::regex_match(token, std::regex("[0-9a-f]{64}"));
}

// Every damaged file gives the defaults with a fresh token, written back at once.
TEST(LoadConfig, DamagedFilesGiveDefaultsAndAreRewritten) {
  struct Case {
    const char* what;
    std::string content;
  };
  // The cases cover size, depth, encoding and type faults. The "50 MB" one is a string of 50 << 20
  // = 52,428,800 'a's with " x" after the closing brace.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", "{\n  \"token\": \"0123456789abcdef0123"},
      {"not UTF-8", "{\"token\":\"0123456789abcdef\xff\"}"},
      {"not UTF-8 outside strings", "{\"token\":\"0123456789abcdefgh\"}\xC3"},
      {"50 MB",
       "{\"token\":\"0123456789abcdefgh\",\"x\":\"" + std::string(50 << 20, 'a') + "\"} x"},
      {"nested 100,000 deep", std::string(100'000, '[') + std::string(100'000, ']')},
      {"number", "42"},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"0123456789abcdefgh\"}"},
      {"duplicate key", R"({"token":"0123456789abcdefgh","token":"0123456789abcdefgh"})"},
      {"token a number", R"({"token":1234567890123456789})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so a file written back in one case cannot be what the next
    // case loads.
    TempDir dir;
    write_text(dir / "config.json", c.content);
    const Config config = load_config(dir.path());
    EXPECT_TRUE(is_fresh_token(config.token)) << config.token;
    EXPECT_EQ(config.lang, "");
    EXPECT_FALSE(config.mt5.has_value());
    EXPECT_FALSE(config.exness.has_value());
    // Checks the exact bytes written back: only the new token and an empty lang, in this layout,
    // with no secret fields.
    EXPECT_EQ(read_text(dir / "config.json"),
              "{\n  \"token\": \"" + config.token + "\",\n  \"lang\": \"\"\n}");
  }
}

}  // namespace
}  // namespace kr
