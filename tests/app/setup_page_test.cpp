/*
 * Tests the setup page that the kr scheme serves: the status, headers and body serve_setup_page
 * returns for many URIs, how uri_path cuts off the query and fragment, the policy text, and the
 * page itself. The page checks look for fixed markup fragments, unique ids and text rules in
 * SETUP_PAGE. parse_style turns the inline style sheet into maps of selector, property and value,
 * so each colour can be checked in its own rule. Another test checks that the single inline script
 * calls nothing that loads. trimmed and parse_style keep no state between calls.
 */
#include "shell/setup_page.hpp"

#include <gtest/gtest.h>

#include <map>

#include "build_settings.hpp"
#include "core/encoding.hpp"

namespace kr {
namespace {

// The exact policy text expected in SETUP_CSP and in the header of every answer, whether the page
// was found or not.
constexpr std::string_view CSP_TEXT =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; "
    "connect-src ipc: http://ipc.localhost";

// The page's style sheet as selector list -> property -> value, rules inside @media
// blocks under "@media ... selector".
using StyleSheet = std::map<std::string, std::map<std::string, std::string>>;

// Strips spaces, line feeds and tabs from both ends; an empty input, or one made only of those
// characters, gives an empty string. For " a b\n", b is 1 and e is 3, so substr(1, 3) gives "a b".
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \n\t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \n\t");
  return std::string(s.substr(b, e - b + 1));
}

// Reads only the first <style> block by finding '{' and '}' in turn, with one level of @media
// nesting. A selector seen twice merges into one map, and a later value overwrites an earlier one.
StyleSheet parse_style(const std::string& page) {
  const auto open = page.find("<style>");
  const auto close = page.find("</style>");
  EXPECT_NE(open, std::string::npos);
  EXPECT_NE(close, std::string::npos);
  // 7 is the length of "<style>", so the view starts just past the tag and ends just before
  // "</style>".
  std::string_view css(page.data() + open + 7, close - open - 7);
  StyleSheet sheet;
  std::string media;
  while (true) {
    const auto brace = css.find('{');
    const auto end = css.find('}');
    // A '}' with no '{' ahead of it closes an @media block. For "@media
    // (max-width:560px){.cols{a:b}}", the rule is stored under "@media (max-width:560px) .cols",
    // and the last '}' lands here and clears the prefix.
    if (end != std::string_view::npos && (brace == std::string_view::npos || end < brace)) {
      media.clear();  // the end of an @media block
      css.remove_prefix(end + 1);
      continue;
    }
    // No brace is left, so the sheet is finished.
    if (brace == std::string_view::npos) break;
    const std::string selector = trimmed(css.substr(0, brace));
    css.remove_prefix(brace + 1);
    // An @media header opens no rule of its own. Its text plus one space becomes the prefix of
    // every rule key until its closing brace.
    if (selector.starts_with("@media")) {
      media = selector + " ";
      continue;
    }
    const auto stop = css.find('}');
    // operator[] creates the rule the first time a selector is seen, and adds to the same map when
    // the selector repeats.
    auto& rule = sheet[media + selector];
    std::string_view body = css.substr(0, stop);
    // Splits declarations on ';'. Text with no colon, such as blank space after the last ';', is
    // dropped. Values keep their inner spaces and "!important", which the .hide check relies on.
    while (!body.empty()) {
      const auto semi = body.find(';');
      const std::string_view decl = body.substr(0, semi);
      // Only the first colon splits, so a value that holds a colon, like "data:", stays whole.
      if (const auto colon = decl.find(':'); colon != std::string_view::npos)
        rule[trimmed(decl.substr(0, colon))] = trimmed(decl.substr(colon + 1));
      if (semi == std::string_view::npos) break;
      body.remove_prefix(semi + 1);
    }
    css.remove_prefix(stop + 1);
  }
  return sheet;
}

TEST(SetupScheme, Answers) {
  struct Case {
    std::string_view uri;
    int status;
  };
  // The path match is exact and case-sensitive. The query and fragment are cut off and the host is
  // ignored. A trailing slash, a double slash or a percent-encoded letter fails. "kr:/setup.html"
  // has no authority but still gives "/setup.html".
  const Case cases[] = {
      {"kr://localhost/setup.html", 200},
      {"kr://localhost/setup.html?x=1", 200},  // the query is not part of the path
      {"kr://localhost/setup.html#top", 200},
      {"kr://anything/setup.html", 200},  // the host is not looked at
      {"kr://localhost/setup.html/", 404},
      {"kr://localhost/Setup.html", 404},
      {"kr://localhost/SETUP.HTML", 404},
      {"kr://localhost/index.html", 404},
      {"kr://localhost/", 404},
      {"kr://localhost", 404},
      {"kr://localhost?setup.html", 404},
      {"kr://localhost/%73etup.html", 404},  // no percent-decoding
      {"kr://localhost//setup.html", 404},
      {"kr:/setup.html", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const SchemeAnswer a = serve_setup_page(c.uri);
    EXPECT_EQ(a.status, c.status);
    // ASSERT stops this case if the header count differs, because the lines after it index headers
    // 0 to 2.
    ASSERT_EQ(a.headers.size(), 3u);
    EXPECT_EQ(a.headers[0].first, "Content-Type");
    EXPECT_EQ(a.headers[1].first, "Cache-Control");
    EXPECT_EQ(a.headers[2].first, "Content-Security-Policy");
    EXPECT_EQ(a.headers[1].second, "no-store");
    EXPECT_EQ(a.headers[2].second, CSP_TEXT);
    // Only the body and Content-Type depend on the status; Cache-Control and the policy are the
    // same for both.
    if (c.status == 200) {
      EXPECT_EQ(a.headers[0].second, "text/html; charset=utf-8");
      EXPECT_EQ(a.body, SETUP_PAGE);
    } else {
      EXPECT_EQ(a.headers[0].second, "text/plain");
      EXPECT_EQ(a.body, "not found");
    }
  }
}

TEST(SetupScheme, UriPath) {
  // A URI with no path gives "/". The path ends at the first '?' or '#', whichever comes first, so
  // "#f?x" drops both.
  EXPECT_EQ(uri_path("kr://localhost"), "/");
  EXPECT_EQ(uri_path("kr://localhost/a/b?c"), "/a/b");
  EXPECT_EQ(uri_path("kr://h/a#f?x"), "/a");
}

TEST(SetupPage, Csp) {
  EXPECT_EQ(SETUP_CSP, CSP_TEXT);
  EXPECT_EQ(SETUP_CSP.size(), 127u);
}

TEST(SetupPage, DocumentShape) {
  const std::string& page = SETUP_PAGE;
  ASSERT_FALSE(page.empty());
  // The page ends in exactly one line feed: the last byte is '\n' and the byte before it is not.
  EXPECT_EQ(page.back(), '\n');
  EXPECT_NE(page[page.size() - 2], '\n');
  EXPECT_NE(page.find("<html lang=\"vi\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Kestrova Bridge</title>"), std::string::npos);
  // Nothing from outside: no external script, style, font or image.
  for (const char* outside : {"src=\"http", "href=\"http", "@import", "url(", "@font-face"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  // The gateway placeholder is the default gateway without "https://".
  std::string host = settings::DEFAULT_GATEWAY;
  host.erase(0, 8);
  EXPECT_NE(page.find("id=\"exgw\" placeholder=\"" + host + "\""), std::string::npos);
}

TEST(SetupPage, EveryElementAndClass) {
  const std::string& page = SETUP_PAGE;
  const char* ids[] = {"h1",      "h1p",     "lvi",     "len",      "runh",   "runst",  "chartb",
                       "lna",     "auto",    "autot",   "autohint", "tray",   "mt5",    "mt5h",
                       "mt5pill", "mt5st",   "mt5form", "m1",       "m2",     "m3",     "mt5text",
                       "mt5b",    "mt5help", "mt5res",  "ex",       "exh",    "expill", "exst",
                       "exform",  "e1",      "signup",  "e2",       "exhelp", "e3",     "exaccl",
                       "exacc",   "exkeyl",  "exkey",   "expkl",    "expk",   "exgwl",  "exgw",
                       "exscope", "exb",     "exres",   "what",     "reads",  "never"};
  // Each id must appear exactly once: the second search starts one byte past the first hit.
  for (const char* id : ids) {
    const std::string attr = std::string("id=\"") + id + "\"";
    const auto first = page.find(attr);
    EXPECT_NE(first, std::string::npos) << id;
    EXPECT_EQ(page.find(attr, first + 1), std::string::npos) << "duplicate " << id;
  }
  // These fragments fix the attribute order and spacing exactly as written. Reordering attributes
  // in the markup fails them even when the HTML means the same.
  const char* fragments[] = {
      "class=\"wrap\"",
      "class=\"lang\"",
      "data-lang=\"vi\"",
      "data-lang=\"en\"",
      "title=\"Tiếng Việt\"",
      "title=\"English\"",
      "aria-label=\"Ngôn ngữ / Language\"",
      "class=\"note info\" id=\"lna\"",
      "class=\"note warn\" id=\"exscope\"",
      "class=\"chk\"><input type=\"checkbox\" id=\"auto\"><span id=\"autot\">",
      "class=\"dim\" id=\"autohint\"",
      "class=\"dim\" id=\"tray\"",
      "class=\"secret\" id=\"mt5text\" spellcheck=\"false\" autocomplete=\"off\"",
      "class=\"secret\" id=\"expk\" spellcheck=\"false\" autocomplete=\"off\"",
      "id=\"exacc\" inputmode=\"numeric\" spellcheck=\"false\" autocomplete=\"off\"",
      "class=\"link\" id=\"mt5help\"",
      "class=\"link\" id=\"signup\"",
      "class=\"link\" id=\"exhelp\"",
      "class=\"btn\" id=\"chartb\"",
      "class=\"btn\" id=\"mt5b\"",
      "class=\"btn\" id=\"exb\"",
      "class=\"pill\" id=\"mt5pill\"",
      "class=\"pill\" id=\"expill\"",
      "class=\"cols\"",
      "class=\"yes\" id=\"reads\"",
      "class=\"no\" id=\"never\"",
      "class=\"f\" id=\"exaccl\"",
      "<h1 id=\"h1\"></h1>",
      "<span class=\"ic\">1</span>",
      "<span class=\"tt\" id=\"m1\"></span>",
      ">VI</button>",
      ">EN</button>",
  };
  for (const char* f : fragments) EXPECT_NE(page.find(f), std::string::npos) << f;
  // Text only: valid UTF-8, and no control character but the line feed (no NUL, no
  // carriage return, no tab).
  EXPECT_TRUE(is_valid_utf8(page));
  // The cast to unsigned char keeps UTF-8 bytes of 0x80 and above from turning negative and being
  // counted as control characters.
  EXPECT_EQ(std::count_if(page.begin(), page.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }),
            0);
  // Every card carries "card"; four cards.
  std::size_t cards = 0;
  // Searching again from at + 1 counts each occurrence once. Only an attribute whose whole value
  // is card matches, so class="card x" would not count.
  for (auto at = page.find("class=\"card\""); at != std::string::npos;
       at = page.find("class=\"card\"", at + 1))
    ++cards;
  EXPECT_EQ(cards, 4u);
}

// Each selector must match the key parse_style builds character for character: the trimmed text
// before the brace, with any @media prefix, e.g. "input[type=text],textarea" with no spaces.
TEST(SetupPage, ColoursEachInItsOwnRule) {
  const StyleSheet sheet = parse_style(SETUP_PAGE);
  struct Case {
    const char* selector;
    const char* property;
    const char* value;
  };
  const Case cases[] = {
      {":root", "--bg", "#131722"},
      {":root", "--card", "#1e222d"},
      {":root", "--line", "#2a2e39"},
      {":root", "--text", "#d1d4dc"},
      {":root", "--dim", "#878b96"},
      {":root", "--white", "#fff"},
      {":root", "--blue", "#2962ff"},
      {":root", "--blue2", "#1e53e5"},
      {":root", "--green", "#089981"},
      {":root", "--gbg", "#0c2b27"},
      {":root", "--amber", "#f0a020"},
      {":root", "--abg", "#2e2412"},
      {":root", "--red", "#f23645"},
      {":root", "--rbg", "#2f1519"},
      {"body", "background", "var(--bg)"},
      {"body", "color", "var(--text)"},
      {"h1", "color", "var(--white)"},
      {"#h1p", "color", "var(--dim)"},
      {".lang", "border", "1.5px solid #434651"},
      {".lang button", "background", "transparent"},
      {".lang button", "color", "var(--dim)"},
      {".lang button.on", "background", "#2a2e39"},
      {".lang button.on", "color", "var(--white)"},
      {".card", "background", "var(--card)"},
      {".card", "border", "1px solid var(--line)"},
      {".card h2", "color", "var(--white)"},
      {".pill", "color", "var(--dim)"},
      {"ul.yes li::marker", "color", "var(--green)"},
      {"ul.no li::marker", "color", "var(--red)"},
      {".st", "border-top", "1px solid var(--line)"},
      {".ic", "background", "var(--blue)"},
      {".ic", "color", "#fff"},
      {".tt", "color", "var(--white)"},
      {".f", "color", "var(--dim)"},
      {"input[type=text],textarea", "border", "1.5px solid #434651"},
      {"input[type=text],textarea", "background", "var(--bg)"},
      {"input[type=text],textarea", "color", "var(--white)"},
      {"input[type=text]:focus,textarea:focus", "border-color", "var(--blue)"},
      {".btn", "background", "var(--blue)"},
      {".btn", "color", "#fff"},
      {".btn:hover", "background", "var(--blue2)"},
      {".btn.ghost", "background", "transparent"},
      {".btn.ghost", "color", "var(--text)"},
      {".btn.ghost", "border", "1.5px solid #434651"},
      {".btn.ghost:hover", "background", "#2a2e39"},
      {".btn.danger", "background", "transparent"},
      {".btn.danger", "color", "#ff6b77"},
      {".btn.danger", "border", "1.5px solid #6b2a31"},
      {".btn.danger:hover", "background", "var(--rbg)"},
      {".link", "color", "#5b8cff"},
      {".note.info", "background", "#172036"},
      {".note.info", "border-left-color", "var(--blue)"},
      {".note.warn", "background", "var(--abg)"},
      {".note.warn", "border-left-color", "var(--amber)"},
      {".note.bad", "background", "var(--rbg)"},
      {".note.bad", "border-left-color", "var(--red)"},
      {".note.ok", "background", "var(--gbg)"},
      {".note.ok", "border-left-color", "var(--green)"},
      {".dot", "background", "var(--dim)"},
      {".dot.ok", "background", "var(--green)"},
      {".dot.warn", "background", "var(--amber)"},
      {".dot.bad", "background", "var(--red)"},
      {".dim", "color", "var(--dim)"},
      {".chk input", "accent-color", "var(--blue)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + c.property);
    // ASSERT inside the loop ends the whole test at the first missing selector or property, and
    // SCOPED_TRACE shows which one.
    const auto rule = sheet.find(c.selector);
    ASSERT_NE(rule, sheet.end());
    const auto value = rule->second.find(c.property);
    ASSERT_NE(value, rule->second.end());
    EXPECT_EQ(value->second, c.value);
  }
}

TEST(SetupPage, Rules) {
  const std::string& page = SETUP_PAGE;
  const StyleSheet sheet = parse_style(page);
  // The key is the @media header, one space, then the selector. at() throws when a key is missing,
  // and that fails the test.
  EXPECT_EQ(sheet.at("@media (max-width:560px) .cols").at("grid-template-columns"), "1fr");
  EXPECT_EQ(sheet.at(".hide").at("display"), "none!important");
  // These are raw substrings of the whole page, so they fix the compact spelling, such as no space
  // after a colon.
  const char* rules[] = {
      "box-sizing:border-box",
      "font:15px/1.5 \"Segoe UI\",system-ui,sans-serif",
      "max-width:660px",
      "padding:20px 20px 24px",
      "-webkit-text-security:disc",
      "min-height:84px;resize:vertical",
      "font:13px/1.4 Consolas,\"Cascadia Mono\",monospace",
      ".btn:disabled{opacity:.55;cursor:default}",
      "gap:6px 18px",
  };
  for (const char* r : rules) EXPECT_NE(page.find(r), std::string::npos) << r;
  // The markup's own texts stay empty until the page script fills them.
  const std::string markup = page.substr(0, page.find("<script>"));
  ASSERT_NE(markup.size(), page.size());
  // Checks one label text that must not appear in the markup. The title's "Kestrova Bridge" is a
  // different string, so it does not trip this check.
  EXPECT_EQ(markup.find("Kestrova Chart"), std::string::npos);
}

TEST(SetupPage, OneInlineScriptThatLoadsNothing) {
  const std::string& page = SETUP_PAGE;
  const auto open = page.find("<script>");
  ASSERT_NE(open, std::string::npos);
  // Searching "<script" from open + 1 finds any second script tag, with attributes or without.
  EXPECT_EQ(page.find("<script", open + 1), std::string::npos);
  const auto close = page.find("</script>");
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(page.find("</script>", close + 1), std::string::npos);
  EXPECT_LT(close, page.find("</body>"));
  // The script text runs from its opening tag to just before "</script>". The search below,
  // including "src=" and "href=", looks only in that span.
  const std::string script = page.substr(open, close - open);
  for (const char* loads : {"fetch(", "XMLHttpRequest", "import(", "WebSocket", "eval(",
                            "new Function", "document.write", "src=", "href="})
    EXPECT_EQ(script.find(loads), std::string::npos) << loads;
}

}  // namespace
}  // namespace kr
