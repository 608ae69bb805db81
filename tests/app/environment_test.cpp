/*
 * Checks, through tables of cases, how start-up turns environment text into its settings.
 * parse_port takes a port's text, and read_start_env reads a fake EnvSource built from a map of
 * variables, a user-database home and a private temporary folder. Each failure is labelled with
 * its input text or case name.
 */
#include "app/environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kr {
namespace {

// Taken together, the cases say that only ASCII digits pass, with at most one leading plus and any
// number of leading zeros, and only within 0 to 65535. Absent text, signs alone, "-0", whitespace,
// a newline, hex and overflow all give DEFAULT_PORT.
TEST(ParsePort, Texts) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, DEFAULT_PORT},
      {"8080", 8080},
      {"+8080", 8080},
      {"08080", 8080},
      {"0", 0},
      {"00000", 0},
      {"65535", 65535},
      {"65536", DEFAULT_PORT},
      {"-1", DEFAULT_PORT},
      {" 8080", DEFAULT_PORT},
      {"8080 ", DEFAULT_PORT},
      {"", DEFAULT_PORT},
      {"+", DEFAULT_PORT},
      {"++8080", DEFAULT_PORT},
      {"+-1", DEFAULT_PORT},
      {"-+1", DEFAULT_PORT},
      {"+ 1", DEFAULT_PORT},
      {"8o80", DEFAULT_PORT},
      {"99999999999999999999", DEFAULT_PORT},
      {"0x50", DEFAULT_PORT},
      {"8080\n", DEFAULT_PORT},
      {"-0", DEFAULT_PORT},
      {"\xd9\xa1", DEFAULT_PORT},  // Arabic-Indic digit one is not an ASCII digit
  };
  for (const auto& c : cases) {
    // Absent text prints as "<absent>", so it can be told apart from the empty-string case, whose
    // label is blank.
    EXPECT_EQ(parse_port(c.text), c.port) << (c.text ? std::string(*c.text) : "<absent>");
  }
}

// The environment start-up sees: a map of variables, a user-database home and our
// private temporary folder.
EnvSource fake_env(std::map<std::string, std::string> vars, std::string db_home = "/home/db") {
  // The lambdas capture vars and db_home by value, so the returned EnvSource stays usable after
  // fake_env's arguments are gone.
  return {
      .var = [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // An unset variable gives nullopt, while a variable set to "" gives an empty string; the
        // cases for an empty KR_BRIDGE_DIR and an empty LOCALAPPDATA depend on that difference.
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      .user_db_home = [db_home] { return std::filesystem::path(db_home); },
      .private_temp = [] { return std::filesystem::path("/tmp/kestrova-bridge-1000"); },
  };
}

// By these cases, KR_BRIDGE_DIR is taken as given, even when empty. Otherwise the first usable
// folder wins: LOCALAPPDATA, then XDG_DATA_HOME, then HOME's .local/share, then the database
// home's .local/share. Empty or relative ones are skipped. With none usable, the private temporary
// folder is used and its flag is set.
TEST(ReadStartEnv, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string db_home;
    std::uint16_t port;
    std::vector<std::string> extra_origins;
    std::string data_dir;
    bool private_temp;
  };
  const Case cases[] = {
      {"nothing set",
       {{"HOME", "/home/u"}},
       "/home/db",
       DEFAULT_PORT,
       {},
       "/home/u/.local/share/Kestrova Bridge",
       false},
      {"port and origin",
       {{"HOME", "/home/u"},
        {"KR_BRIDGE_PORT", "+0123"},
        {"KR_BRIDGE_EXTRA_ORIGIN", "http://localhost:5173"}},
       "/home/db",
       123,
       {"http://localhost:5173"},
       "/home/u/.local/share/Kestrova Bridge",
       false},
      {"bad port text",
       {{"HOME", "/h"}, {"KR_BRIDGE_PORT", "80 80"}},
       "/db",
       DEFAULT_PORT,
       {},
       "/h/.local/share/Kestrova Bridge",
       false},
      {"empty extra origin is one empty origin",
       {{"HOME", "/h"}, {"KR_BRIDGE_EXTRA_ORIGIN", ""}},
       "/db",
       DEFAULT_PORT,
       {""},
       "/h/.local/share/Kestrova Bridge",
       false},
      {"extra origin kept as it is",
       {{"HOME", "/h"}, {"KR_BRIDGE_EXTRA_ORIGIN", " https://X/ "}},
       "/db",
       DEFAULT_PORT,
       {" https://X/ "},
       "/h/.local/share/Kestrova Bridge",
       false},
      {"KR_BRIDGE_DIR used as given",
       {{"HOME", "/h"}, {"KR_BRIDGE_DIR", " /data/kb/ "}},
       "/db",
       DEFAULT_PORT,
       {},
       " /data/kb/ ",
       false},
      {"empty KR_BRIDGE_DIR is the current directory",
       {{"HOME", "/h"}, {"KR_BRIDGE_DIR", ""}},
       "/db",
       DEFAULT_PORT,
       {},
       "",
       false},
      {"LOCALAPPDATA first",
       {{"HOME", "/h"}, {"LOCALAPPDATA", "/lad"}, {"XDG_DATA_HOME", "/xdg"}},
       "/db",
       DEFAULT_PORT,
       {},
       "/lad/Kestrova Bridge",
       false},
      {"empty LOCALAPPDATA skipped",
       {{"HOME", "/h"}, {"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg/"}},
       "/db",
       DEFAULT_PORT,
       {},
       "/xdg/Kestrova Bridge",
       false},
      // Relative folders would move with the working directory: they count as unset.
      {"relative XDG_DATA_HOME ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "xdg"}},
       "/db",
       DEFAULT_PORT,
       {},
       "/h/.local/share/Kestrova Bridge",
       false},
      {"relative HOME ignored",
       {{"HOME", "h"}},
       "/db",
       DEFAULT_PORT,
       {},
       "/db/.local/share/Kestrova Bridge",
       false},
      {"no application-data variables: home from the user database",
       {},
       "/home/db",
       DEFAULT_PORT,
       {},
       "/home/db/.local/share/Kestrova Bridge",
       false},
      {"no home at all: our private temporary folder, never the shared one",
       {},
       "",
       DEFAULT_PORT,
       {},
       "/tmp/kestrova-bridge-1000/Kestrova Bridge",
       true},
  };
  // Each case checks all four results, so choosing the wrong fallback shows up in data_dir or in
  // the private-temp flag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StartEnv env = read_start_env(fake_env(c.vars, c.db_home));
    EXPECT_EQ(env.port, c.port);
    EXPECT_EQ(env.extra_origins, c.extra_origins);
    EXPECT_EQ(env.data_dir.string(), c.data_dir);
    EXPECT_EQ(env.data_dir_in_private_temp, c.private_temp);
  }
}

}  // namespace
}  // namespace kr
