/*
 * Tests the config store: parsing, writing, loading and saving config.json, and the Exness key
 * JSON. A config is the strings token, lang, mt5 and exness, and parse_config reads it from either
 * an object or a positional array. config_to_text writes a fixed indented layout that leaves out
 * absent mt5 and exness. When the file is missing or unreadable, or its token is too short,
 * load_config creates the folders, makes a fresh 64-hex-digit token and saves. save_config writes
 * config.json.tmp and renames it over config.json, leaving the temp file behind when the rename
 * fails.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "platform/files.hpp"
#include "store/config_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The mask drops the file-type bits and keeps the permission bits, so results compare directly
// with 0700 or 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Generated tokens are exactly 64 lower-case hex digits.
bool is_fresh_token(const std::string& token) {
  return std::regex_match(token, std::regex("[0-9a-f]{64}"));
}

// Sixteen bytes, a length load_config keeps; the fifteen-byte token below is replaced.
const std::string TOKEN16 = "0123456789ABCDEF";

TEST(ParseConfig, AcceptedForms) {
  struct Case {
    std::string text;
    Config expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {" \t\r\n{}\n ", {}},
      {R"({"lang":"en","token":"t"})", {"t", "en", {}, {}}},
      {R"({"token":"t","lang":"vi","mt5":"AAAA","exness":"BBBB"})", {"t", "vi", "AAAA", "BBBB"}},
      {R"({"token":"t","mt5":null,"exness":null})", {"t", "", {}, {}}},
      {R"(["t","en"])", {"t", "en", {}, {}}},
      {R"(["t","en",null,"E"])", {"t", "en", {}, "E"}},
      {R"({"token":"t","other":{"deep":[1,2,{"x":null}]},"n":5})", {"t", "", {}, {}}},
      {R"({"token":"t\u0041\n"})", {"tA\n", "", {}, {}}},
  };
  for (const auto& c : cases) {
    const auto got = parse_config(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(ParseConfig, RefusedForms) {
  // The NUL case passes length 15, which is the 13 characters of the object plus the NUL and the
  // x, so the NUL is part of the text.
  const std::string refused[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",                // byte-order mark
      R"({"token":"a","token":"b"})",  // key twice
      R"({"x":1,"x":2})",              // unknown key twice
      R"({"token":"a",})",             // trailing comma
      R"({"token":"a"} x)",            // text after the value
      R"({"token":"a"}{})",
      R"({"token":5})",    // wrong type
      R"({"lang":null})",  // only mt5 and exness may be null
      R"({"mt5":true})",
      R"({"exness":{"a":1}})",
      R"(["a","b","c","d","e"])",  // a fifth element
      R"([1])",
      R"([["t"]])",
      "\"text\"",
      "42",
      "null",
      R"({"token":"a")",                        // truncated
      std::string("{\"token\":\"a\"}\0x", 15),  // a NUL does not end the text
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_config(text).has_value()) << text;
}

TEST(ParseConfig, DeepNestingIsNeitherACrashNorAccepted) {
  // An unclosed run of 100000 brackets is refused without exhausting the stack.
  const std::string deep_array(100'000, '[');
  EXPECT_FALSE(parse_config(deep_array).has_value());
  // Deep nesting under a skipped member is read through and ignored.
  std::string skipped =
      R"({"token":"t","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // Unlike the page protocol, the config reader passes deep nesting in an unknown member.
  const auto got = parse_config(skipped);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->token, "t");
}

TEST(ConfigText, ExactLayout) {
  // Two-space indent, ": " separators and no final newline. lang is always written, even when
  // empty, while mt5 and exness appear only when present.
  EXPECT_EQ(config_to_text({"tok", "", {}, {}}), "{\n  \"token\": \"tok\",\n  \"lang\": \"\"\n}");
  EXPECT_EQ(config_to_text({"tok", "en", "M", "E"}),
            "{\n  \"token\": \"tok\",\n  \"lang\": \"en\",\n  \"mt5\": \"M\",\n"
            "  \"exness\": \"E\"\n}");
  EXPECT_EQ(config_to_text({"a\"b\\c\x01", "vi", {}, "E"}),
            "{\n  \"token\": \"a\\\"b\\\\c\\u0001\",\n  \"lang\": \"vi\",\n  \"exness\": \"E\"\n}");
  EXPECT_EQ(config_to_text({"Việt", "", {}, {}}), "{\n  \"token\": \"Việt\",\n  \"lang\": \"\"\n}");
}

TEST(LoadConfig, MissingFileCreatesFolderAndFourLineFile) {
  TempDir dir;
  // Two missing parent folders and a name with spaces are all created.
  const auto data = dir / "a" / "b" / "Kestrova Bridge";
  const Config config = load_config(data);
  EXPECT_TRUE(is_fresh_token(config.token));
  EXPECT_EQ(read_text(data / "config.json"),
            "{\n  \"token\": \"" + config.token + "\",\n  \"lang\": \"\"\n}");
  // Every folder created gets 0700 and the file 0600. A successful rename leaves no temp file.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(data / "config.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / "config.json.tmp"));
  // The next start reads the saved token back.
  EXPECT_EQ(load_config(data).token, config.token);
}

TEST(LoadConfig, SixteenByteTokenIsKeptAndFileNotRewritten) {
  TempDir dir;
  // A valid token means no rewrite, even with unknown members, a null and a compact layout.
  const std::string text = "{\"token\":\"" + TOKEN16 + "\",\"mt5\":null,\"lang\":\"en\",\"z\":{}}";
  write_text(dir / "config.json", text);
  const Config config = load_config(dir.path());
  EXPECT_EQ(config, (Config{TOKEN16, "en", {}, {}}));
  EXPECT_EQ(read_text(dir / "config.json"), text);
  // The next save drops the unknown member and the null.
  ASSERT_TRUE(save_config(config, dir.path()).has_value());
  EXPECT_EQ(read_text(dir / "config.json"),
            "{\n  \"token\": \"" + TOKEN16 + "\",\n  \"lang\": \"en\"\n}");
}

TEST(LoadConfig, FifteenByteTokenIsReplacedAndTheRestKept) {
  TempDir dir;
  write_text(dir / "config.json", R"({"token":"0123456789abcde","lang":"en","mt5":"AAAA"})");
  const Config config = load_config(dir.path());
  EXPECT_TRUE(is_fresh_token(config.token));
  EXPECT_EQ(config.lang, "en");
  EXPECT_EQ(config.mt5, "AAAA");
  // The replacement token is saved at once, in the standard layout.
  EXPECT_EQ(read_text(dir / "config.json"), config_to_text(config));
}

TEST(LoadConfig, ArrayOfTwoStrings) {
  TempDir dir;
  write_text(dir / "config.json", "[\"" + TOKEN16 + "\",\"vi\"]");
  EXPECT_EQ(load_config(dir.path()), (Config{TOKEN16, "vi", {}, {}}));
}

TEST(LoadConfig, UnreadableFileGivesDefaults) {
  // Root ignores permission bits, so the file could not be made unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  write_text(dir / "config.json", "{\"token\":\"" + TOKEN16 + "\"}");
  ::chmod((dir / "config.json").c_str(), 0);
  // An unreadable file is treated like a missing one: a fresh token.
  EXPECT_TRUE(is_fresh_token(load_config(dir.path()).token));
}

TEST(LoadConfig, AFolderInPlaceOfTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config.json");
  const Config config = load_config(dir.path());  // the save fails; the token stays in memory
  EXPECT_TRUE(is_fresh_token(config.token));
  // The folder standing at the file's path is left where it was.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
}

TEST(SaveConfig, FolderThatCannotBeCreatedReturnsTheSystemText) {
  TempDir dir;
  write_text(dir / "file", "x");
  // The target lies under a regular file, and the error is the system text followed by "(os error
  // N)".
  const auto r = save_config({TOKEN16, "", {}, {}}, dir / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(dir / "file" / "sub"));
}

TEST(SaveConfig, FailedRenameLeavesTempBesideTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(save_config({TOKEN16, "en", {}, {}}, dir.path()).has_value());
  // rename(2) refuses to put a file over a non-empty folder; use that as the failure.
  std::filesystem::remove(dir / "config.json");
  std::filesystem::create_directories(dir / "config.json" / "x");
  const auto r = save_config({TOKEN16, "vi", {}, {}}, dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  // The new text survives in the temp file, and the folder at the target is untouched.
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json.tmp"));
  EXPECT_EQ(read_text(dir / "config.json.tmp"),
            "{\n  \"token\": \"" + TOKEN16 + "\",\n  \"lang\": \"vi\"\n}");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json" / "x"));
}

// An immutable file cannot be replaced: the rename fails and the old text stays whole.
TEST(SaveConfig, FailedRenameKeepsTheOldFileUnchanged) {
  TempDir dir;
  ASSERT_TRUE(save_config({TOKEN16, "en", {}, {}}, dir.path()).has_value());
  const auto old_text = read_text(dir / "config.json");
  // Sets the immutable flag with ioctl and clears it in the destructor only if it was set, so the
  // TempDir can delete the file. Declared after dir, it is destroyed first.
  struct Immutable {
    int fd;
    bool set = false;
    explicit Immutable(const std::filesystem::path& file)
        : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      }
    }
    ~Immutable() {
      int flags = 0;
      if (set && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
  } immutable(dir / "config.json");
  if (!immutable.set) GTEST_SKIP() << "the file system or the user cannot make a file immutable";
  const auto r = save_config({TOKEN16, "vi", {}, {}}, dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(read_text(dir / "config.json"), old_text);
  // The temp file holds the new text even though the rename failed.
  EXPECT_EQ(read_text(dir / "config.json.tmp"),
            "{\n  \"token\": \"" + TOKEN16 + "\",\n  \"lang\": \"vi\"\n}");
}

TEST(SaveConfig, TempFileWithWideRightsIsNarrowed) {
  TempDir dir;
  write_text(dir / "config.json.tmp", "old");
  ::chmod((dir / "config.json.tmp").c_str(), 0666);
  ASSERT_TRUE(save_config({TOKEN16, "", {}, {}}, dir.path()).has_value());
  // The temp file left with 0666 is narrowed, so the renamed file ends up 0600.
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
}

// Members keep the declared order rather than key order, and string values keep their spaces.
TEST(ExnessKeyJson, CompactDeclaredOrder) {
  EXPECT_EQ(
      exness_key_to_json({" https://x/ ", "123", "k\"ey", "-----BEGIN\n"}),
      R"({"gateway":" https://x/ ","account":"123","api_key":"k\"ey","private_key":"-----BEGIN\n"})");
}

TEST(ExnessKeyJson, Reader) {
  const ExnessKey key{"g", "a", "k", "p"};
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted: an object in any member order, with extra members, or a four-element array, with
  // whitespace around either. Refused: wrong counts, missing, doubled, null or non-string members,
  // trailing text, a byte-order mark, and empty text.
  const Case cases[] = {
      {exness_key_to_json(key), true},
      {R"({"private_key":"p","api_key":"k","account":"a","gateway":"g","extra":[1]})", true},
      {R"(["g","a","k","p"])", true},
      {" [\"g\",\"a\",\"k\",\"p\"] \n", true},
      {R"(["g","a","k"])", false},
      {R"(["g","a","k","p","x"])", false},
      {R"({"gateway":"g","account":"a","api_key":"k"})", false},  // missing key
      {R"({"gateway":"g","gateway":"g","account":"a","api_key":"k","private_key":"p"})", false},
      {R"({"gateway":null,"account":"a","api_key":"k","private_key":"p"})", false},
      {R"({"gateway":"g","account":1,"api_key":"k","private_key":"p"})", false},
      {exness_key_to_json(key) + " x", false},
      {"\xEF\xBB\xBF" + exness_key_to_json(key), false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto got = parse_exness_key(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // The value is compared only when parsing succeeded and was expected to.
    if (got && c.ok) {
      EXPECT_EQ(*got, key) << c.text;
    }
  }
}

}  // namespace
}  // namespace kr
