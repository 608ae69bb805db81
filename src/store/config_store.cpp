/*
 * Reads and writes the settings file, and the four-field key record, through the strict
 * flat-record reader. load_config keeps the file's contents only when they are UTF-8 and parse. It
 * then makes and saves a fresh random token when the stored one is too short. Saving renders a
 * fixed text layout and replaces the file in a private folder.
 */
#include "store/config_store.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/secret_text.hpp"
#include "store/flat_record.hpp"

namespace kr {

namespace {

// In object form every config member is optional; mt5 and exness accept null as absent, but token
// and lang reject null.
constexpr std::array<FlatField, 4> CONFIG_FIELDS{{
    {"token", false, false},
    {"lang", false, false},
    {"mt5", true, false},
    {"exness", true, false},
}};

// Each key field is required in object form and none may be null; parse_exness_key also demands
// all four elements in array form.
constexpr std::array<FlatField, 4> EXNESS_KEY_FIELDS{{
    {"gateway", false, true},
    {"account", false, true},
    {"api_key", false, true},
    {"private_key", false, true},
}};

std::string json_quoted(std::string_view text) { return to_json_text(Json(std::string(text))); }

// 32 random bytes give 64 lowercase hex digits, the token length the header promises.
std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  fill_random(std::as_writable_bytes(std::span(bytes)));
  return hex_lower(bytes);
}

}  // namespace

std::optional<Config> parse_config(std::string_view text) {
  // min_array 0 lets "[]" pass with all four values absent, so token and lang become empty and
  // load_config then makes a new token.
  auto values = read_flat_record(text, CONFIG_FIELDS, 0);
  if (!values) return std::nullopt;
  auto& v = *values;
  Config config;
  config.token = v[0].value_or("");
  config.lang = v[1].value_or("");
  config.mt5 = std::move(v[2]);
  config.exness = std::move(v[3]);
  return config;
}

Config load_config(const std::filesystem::path& data_dir) {
  Config config;
  // Unreadable text, text that is not UTF-8, or text that is not a valid record leaves every
  // default in place instead of failing.
  if (auto text = read_whole_file(data_dir / CONFIG_FILE); text && is_valid_utf8(*text)) {
    if (auto parsed = parse_config(*text)) config = std::move(*parsed);
  }
  // Covers both a missing file (empty token) and a stored token shorter than MIN_TOKEN_LEN.
  if (config.token.size() < MIN_TOKEN_LEN) {
    config.token = new_token();
    // A failed save leaves the new token in memory; the next save writes it.
    (void)save_config(config, data_dir);
  }
  return config;
}

std::string config_to_text(const Config& config) {
  std::string out =
      "{\n  \"token\": " + json_quoted(config.token) + ",\n  \"lang\": " + json_quoted(config.lang);
  // Absent optionals are left out of the text, so parse_config reads them back as absent; with
  // neither set, only the token and lang lines appear.
  if (config.mt5) out += ",\n  \"mt5\": " + json_quoted(*config.mt5);
  if (config.exness) out += ",\n  \"exness\": " + json_quoted(*config.exness);
  out += "\n}";
  return out;
}

Result<void> save_config(const Config& config, const std::filesystem::path& data_dir) {
  if (auto r = create_private_dirs(data_dir); !r) return r;
  return replace_file(data_dir, CONFIG_FILE, CONFIG_TEMP_FILE, config_to_text(config));
}

std::string exness_key_to_json(const ExnessKey& key) {
  // The keys are secrets. Each is copied once into the value and wiped there before it
  // goes, and the text is written into room for the longest escaping (six characters a
  // byte): no outgrown or dropped buffer is left holding them.
  const std::initializer_list<std::pair<const char*, const std::string*>> members = {
      {"gateway", &key.gateway},
      {"account", &key.account},
      {"api_key", &key.api_key},
      {"private_key", &key.private_key}};
  // 64 covers the fixed keys and punctuation; each secret byte may grow to six characters, so a
  // 10-byte key adds 60.
  std::size_t room = 64;
  OrderedJson value = OrderedJson::object();
  for (const auto& [name, text] : members) {
    room += 6 * text->size();
    value[name] = OrderedJson::string_t();
    value[name].get_ref<std::string&>() = *text;
  }
  std::string out;
  out.reserve(room);
  append_json_text(out, value);
  // Only the copies in `value` are wiped; the returned text still holds the secrets.
  for (auto& member : value) wipe_text(member.get_ref<std::string&>());
  return out;
}

std::optional<ExnessKey> parse_exness_key(std::string_view text) {
  // Asking for as many elements as fields matches `required` in object form, so each v[i] below
  // holds a string.
  auto values = read_flat_record(text, EXNESS_KEY_FIELDS, EXNESS_KEY_FIELDS.size());
  if (!values) return std::nullopt;
  auto& v = *values;
  return ExnessKey{std::move(*v[0]), std::move(*v[1]), std::move(*v[2]), std::move(*v[3])};
}

}  // namespace kr
