/*
 * Reads and writes the login autostart entry. A Run value is written through two escape levels,
 * percent first and key-file second, and read_run_value undoes them in reverse after exec_line
 * finds the value in the [Desktop Entry] group. autostart_target picks the executable the entry
 * names, switching to the install path when the running copy sits in a temporary place, and
 * set_autostart copies the program there before rewriting the entry. autostart_enabled compares
 * the stored value with a freshly built one, so set_autostart and repair_autostart both act on
 * what the file holds afterwards.
 */
#include "app/autostart.hpp"

#include "app/environment.hpp"
#include "core/encoding.hpp"
#include "platform/env.hpp"
#include "platform/exe_path.hpp"
#include "platform/files.hpp"

namespace kr {

namespace {

// An entry is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t ENTRY_READ_LIMIT = 64 * 1024;

// Counts code points by stepping over each decoded character's byte length; read_run_value
// compares this count, not the byte count, with RUN_VALUE_MAX_CHARS.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8_char(text, i).second;
  return n;
}

// The Exec value's own level, below the key file's: a literal '%' is written "%%".
std::string escape_percent(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Keeps the first '%' of each "%%" pair and skips the second, so "a%%b" gives "a%b"; a lone '%',
// trailing or not, stays as it is.
std::string unescape_percent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

// The key-file level of a desktop entry value: "\\", "\n", "\t", "\r" and "\s".
std::string escape_value(std::string_view text) {
  // Spaces are written unchanged; only unescape_value reads "\s".
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A backslash followed by s, n, t, r or another backslash becomes that one character; any other
// pair is kept as both bytes, and a backslash at the very end is kept alone, so a\sb\x reads as a
// b\x.
std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// The Exec value of the [Desktop Entry] group, still escaped.
std::optional<std::string_view> exec_line(std::string_view text) {
  // Lines are read one at a time with a trailing CR dropped; a group header turns in_entry on only
  // for [Desktop Entry], so Exec lines in other groups are ignored. "Exec = x" gives "x", while
  // "ExecX=y" is skipped because '=' must follow; the first match wins.
  bool in_entry = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with("Exec")) continue;
    std::string_view rest = line.substr(4);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    return rest;
  }
  return std::nullopt;
}

// Decodes the character at i and hands its byte length back through length, so the caller can step
// by whole characters.
bool is_space_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto [cp, n] = decode_utf8_char(text, i);
  length = n;
  return is_unicode_space(cp);
}

}  // namespace

AutostartSystem process_autostart_system() {
  return {
      .running_executable = [] { return running_executable(); },
      .local_app_data = [] { return local_app_data_dir(); },
      .temp_folder = [] { return temp_dir(); },
      .config_home = [] { return config_home_dir(); },
  };
}

std::filesystem::path autostart_entry_path(const AutostartSystem& sys) {
  return sys.config_home() / AUTOSTART_FOLDER / AUTOSTART_FILE;
}

std::string run_value_text(const std::filesystem::path& target) {
  std::string out = "\"";
  for (const char c : to_valid_utf8(target.native())) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += "\" ";
  out += RUN_SWITCH;
  return out;
}

std::string autostart_entry_text(std::string_view run_value) {
  std::string out = "[Desktop Entry]\nType=Application\nName=Kestrova Bridge\n";
  out += "Comment=Local data bridge for Kestrova Chart\n";
  // Percent escaping comes before key-file escaping, the reverse of read_run_value's order; a '%'
  // in the path reaches the file as "%%".
  out += "Exec=" + escape_value(escape_percent(run_value)) + "\n";
  out += "Icon=kestrova-bridge\nTerminal=false\n";
  return out;
}

std::optional<std::string> read_run_value(const AutostartSystem& sys) {
  auto file = read_file_prefix(autostart_entry_path(sys), ENTRY_READ_LIMIT);
  // A file larger than the read limit (whole is false) counts the same as a missing one.
  if (!file || !file->whole) return std::nullopt;
  const auto line = exec_line(file->bytes);
  if (!line) return std::nullopt;
  // Key-file escapes are undone before percent escapes; bytes that are not UTF-8 are repaired
  // before the character count is taken.
  std::string value = to_valid_utf8(unescape_percent(unescape_value(*line)));
  if (count_chars(value) > RUN_VALUE_MAX_CHARS) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> install_path(const AutostartSystem& sys) {
  const auto base = sys.local_app_data();
  if (base.empty()) return std::nullopt;
  return base / INSTALL_FOLDER_1 / INSTALL_FOLDER_2 / INSTALL_FILE;
}

std::string normalize_path(const std::filesystem::path& path) {
  std::string text = to_valid_utf8(path.native());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_temporary_location(const std::filesystem::path& exe, const std::filesystem::path& temp) {
  const std::string e = normalize_path(exe);
  const std::string t = normalize_path(temp);
  // The byte after the prefix must be '/', so a temp of "/tmp" does not claim "/tmpx/app"; e is
  // longer than t here, so the index is in range. An empty temp skips this test.
  if (!t.empty() && (e == t || (e.starts_with(t) && e[t.size()] == '/'))) return true;
  const auto slash = e.rfind('/');
  if (slash == std::string::npos) return false;
  // Only the folder part is lowercased and searched, so a file named "app.zip" in an ordinary
  // folder does not count, while "/home/u/A.ZIP_files/app" does.
  std::string folder = e.substr(0, slash);
  for (char& c : folder)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folder.find(ARCHIVE_MARKER) != std::string::npos;
}

std::optional<std::filesystem::path> autostart_target(
    const std::filesystem::path& exe, const std::filesystem::path& temp,
    const std::optional<std::filesystem::path>& install) {
  // With no install path this gives none, and both callers then give up.
  if (is_temporary_location(exe, temp)) return install;
  return exe;
}

std::string run_value_program(std::string_view value) {
  std::string out;
  // Inside quotes a backslash takes the next byte literally, which undoes run_value_text: the
  // value "/a\"b" --tray names /a"b. An unclosed quote runs to the end.
  if (value.starts_with('"')) {
    for (std::size_t i = 1; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < value.size()) {
        out += value[++i];
      } else {
        out += c;
      }
    }
    return out;
  }
  // Unquoted values stop at the first Unicode space, stepping by whole UTF-8 characters.
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < value.size() && !is_space_at(value, i, n)) i += n;
  return std::string(value.substr(0, i));
}

// False when the executable can't be found, when it sits in a temporary place with no install
// path, or when the stored value differs by any byte from the one set_autostart would write now.
bool autostart_enabled(const AutostartSystem& sys) {
  const auto exe = sys.running_executable();
  if (!exe) return false;
  const auto target = autostart_target(*exe, sys.temp_folder(), install_path(sys));
  if (!target) return false;
  const auto stored = read_run_value(sys);
  return stored && *stored == run_value_text(*target);
}

bool set_autostart(bool on, const AutostartSystem& sys) {
  const auto entry = autostart_entry_path(sys);
  // Turning off deletes the entry, and the result is whatever autostart_enabled then finds in the
  // folder.
  if (!on) {
    remove_file(entry);
    return autostart_enabled(sys);
  }
  const auto exe = sys.running_executable();
  if (!exe) return false;
  const auto temp = sys.temp_folder();
  const auto target = autostart_target(*exe, temp, install_path(sys));
  if (!target) return false;
  if (is_temporary_location(*exe, temp)) {
    // in_place covers running the installed copy itself; a failed copy is accepted when a file
    // already stands at the target, so the entry then names that file.
    const bool in_place = is_existing_file(*target) && is_same_file(*target, *exe);
    if (!in_place) {
      (void)create_private_dirs(target->parent_path());
      if (!copy_file_over(*exe, *target) && !is_existing_file(*target)) return false;
    }
  }
  (void)create_private_dirs(entry.parent_path());
  (void)replace_file(entry.parent_path(), AUTOSTART_FILE, AUTOSTART_TEMP_FILE,
                     autostart_entry_text(run_value_text(*target)));
  // The result of replace_file is not checked here because autostart_enabled rereads the entry.
  return autostart_enabled(sys);
}

void repair_autostart(const AutostartSystem& sys) {
  const auto value = read_run_value(sys);
  if (!value) return;
  // The value is trimmed first, so leading white space cannot make the unquoted branch give an
  // empty path; with no entry at all, nothing is rewritten.
  const std::string path = run_value_program(trim_unicode_space(*value));
  if (path.empty() || is_temporary_location(path, sys.temp_folder()) || !is_existing_file(path))
    (void)set_autostart(true, sys);
}

}  // namespace kr
