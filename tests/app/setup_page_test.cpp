#include "shell/setup_page.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "build_settings.hpp"

namespace kr {
namespace {

TEST(SetupScheme, Answers) {
  struct Case {
    std::string_view uri;
    int status;
  };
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
    ASSERT_EQ(a.headers.size(), 3u);
    EXPECT_EQ(a.headers[0].first, "Content-Type");
    EXPECT_EQ(a.headers[1].first, "Cache-Control");
    EXPECT_EQ(a.headers[2].first, "Content-Security-Policy");
    EXPECT_EQ(a.headers[1].second, "no-store");
    EXPECT_EQ(a.headers[2].second, SETUP_CSP);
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
  EXPECT_EQ(uri_path("kr://localhost"), "/");
  EXPECT_EQ(uri_path("kr://localhost/a/b?c"), "/a/b");
  EXPECT_EQ(uri_path("kr://h/a#f?x"), "/a");
}

TEST(SetupPage, Csp) { EXPECT_EQ(SETUP_CSP.size(), 127u); }

TEST(SetupPage, DocumentShape) {
  const std::string& page = SETUP_PAGE;
  ASSERT_FALSE(page.empty());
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
  for (const char* id : ids) {
    const std::string attr = std::string("id=\"") + id + "\"";
    const auto first = page.find(attr);
    EXPECT_NE(first, std::string::npos) << id;
    EXPECT_EQ(page.find(attr, first + 1), std::string::npos) << "duplicate " << id;
  }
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
  EXPECT_EQ(std::count(page.begin(), page.end() - 0, '\0'), 0);
  // Every card carries "card"; four cards.
  std::size_t cards = 0;
  for (auto at = page.find("class=\"card\""); at != std::string::npos;
       at = page.find("class=\"card\"", at + 1))
    ++cards;
  EXPECT_EQ(cards, 4u);
}

TEST(SetupPage, ColoursAndRules) {
  const std::string& page = SETUP_PAGE;
  const char* vars[] = {"--bg:#131722",    "--card:#1e222d", "--line:#2a2e39",  "--text:#d1d4dc",
                        "--dim:#878b96",   "--white:#fff",   "--blue:#2962ff",  "--blue2:#1e53e5",
                        "--green:#089981", "--gbg:#0c2b27",  "--amber:#f0a020", "--abg:#2e2412",
                        "--red:#f23645",   "--rbg:#2f1519"};
  for (const char* v : vars) EXPECT_NE(page.find(v), std::string::npos) << v;
  const char* rules[] = {
      "#434651",
      "#5b8cff",
      "#ff6b77",
      "#6b2a31",
      "#172036",
      "@media (max-width:560px){.cols{grid-template-columns:1fr}}",
      "box-sizing:border-box",
      "font:15px/1.5 \"Segoe UI\",system-ui,sans-serif",
      "max-width:660px",
      "padding:20px 20px 24px",
      "-webkit-text-security:disc",
      ".hide{display:none!important}",
      "min-height:84px;resize:vertical",
      "font:13px/1.4 Consolas,\"Cascadia Mono\",monospace",
      "accent-color:var(--blue)",
      ".btn:disabled{opacity:.55;cursor:default}",
      "gap:6px 18px",
  };
  for (const char* r : rules) EXPECT_NE(page.find(r), std::string::npos) << r;
  // The markup's own texts stay empty until the page script fills them.
  EXPECT_EQ(page.find("Kestrova Chart"), std::string::npos);
}

}  // namespace
}  // namespace kr
