/*
 * Tests that a shell module loads from bytes in memory and answers calls, and that bad bytes give
 * an error whose start names the reason. ModuleShell is checked for deferring the load until its
 * first call, loading only once after that, and passing a failed load to its failure handler
 * together with the message it was asked to show. The stub module's build fails with "stub build
 * N", where N counts its builds, so the text shows which loaded copy answered.
 */
#include "shell/shell_module.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace kr {
namespace {

std::vector<unsigned char> file_bytes(const char* path) {
  const std::string text = test::read_text(path);
  return {text.begin(), text.end()};
}

// Builds with an empty launch and returns "built" on success or the error text otherwise, so a
// test can compare against the stub's counting error.
std::string build_error(DesktopShell& shell) {
  auto built = shell.build(ShellLaunch{});
  return built ? std::string("built") : built.error();
}

TEST(ShellModule, LoadsFromMemoryAndCallsIntoTheModule) {
  const auto bytes = file_bytes(KR_STUB_MODULE);
  auto shell = load_shell_module(bytes);
  ASSERT_TRUE(shell.has_value()) << shell.error();
  // rfind(prefix, 0) == 0 is a starts-with test: the stub's error proves the call reached code
  // inside the module.
  EXPECT_EQ(build_error(**shell).rfind("stub build ", 0), 0u);
}

TEST(ShellModule, BytesThatCannotBeLoadedGiveTheReason) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string error_start;
  };
  const std::string garbage = "not a shared object, only text";
  // The three failures are empty input, bytes that dlopen refuses (the reason carries its text),
  // and a valid shared object that lacks the entry symbol.
  const Case cases[] = {
      {"nothing", {}, "the shell module is empty"},
      {"not a shared object", {garbage.begin(), garbage.end()}, "dlopen: "},
      {"a shared object without the entry", file_bytes(KR_STUB_MODULE_NO_ENTRY),
       "the shell module has no entry kr_desktop_shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = load_shell_module(c.bytes);
    ASSERT_FALSE(shell.has_value());
    EXPECT_EQ(shell.error().rfind(c.error_start, 0), 0u) << shell.error();
  }
}

// The failure handler of the tests returns by throwing: the program's ends the process.
std::string g_reason, g_message;
// The globals keep the values from the last failure and are never reset, so a test should read
// them only after the throw.
void record_failure(std::string_view reason, std::string_view message) {
  g_reason = reason;
  g_message = message;
  throw std::runtime_error("shell failed");
}

TEST(ShellModule, ModuleShellLoadsOnFirstUseOnly) {
  int loads = 0;
  const auto bytes = file_bytes(KR_STUB_MODULE);
  ModuleShell shell(
      [&] {
        ++loads;
        return std::span<const unsigned char>(bytes);
      },
      record_failure);
  EXPECT_EQ(loads, 0);
  const std::string first = build_error(shell);
  ASSERT_EQ(first.rfind("stub build ", 0), 0u) << first;
  // Position 11 is just past "stub build ", where the count starts. The count is read, not assumed
  // to be 1, and the second build must give count + 1, which shows the same loaded copy answered.
  const int count = std::stoi(first.substr(11));
  EXPECT_EQ(build_error(shell), "stub build " + std::to_string(count + 1));
  int ran = 0;
  shell.post_to_main([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // After two builds and a post (which the stub runs inline), the byte source was asked for
  // exactly once.
  EXPECT_EQ(loads, 1);
}

TEST(ShellModule, ModuleShellReportsAFailedLoadWithTheMessageToShow) {
  // A single byte cannot be a shared object, so the first call, show_message, makes the load fail
  // and the handler throws out of it.
  const std::vector<unsigned char> bytes{'x'};
  ModuleShell shell([&] { return std::span<const unsigned char>(bytes); }, record_failure);
  EXPECT_THROW(shell.show_message("the text to show"), std::runtime_error);
  EXPECT_EQ(g_reason.rfind("dlopen: ", 0), 0u) << g_reason;
  EXPECT_EQ(g_message, "the text to show");
}

}  // namespace
}  // namespace kr
