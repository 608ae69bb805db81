#include "shell/setup_page.hpp"

#include "build_settings.hpp"

namespace kr {

namespace {

// The page with "@GATEWAY_HOST@" where the default gateway's host goes.
constexpr std::string_view PAGE_TEMPLATE = R"KRPAGE(<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrova Bridge</title>
<style>
:root{--bg:#131722;--card:#1e222d;--line:#2a2e39;--text:#d1d4dc;--dim:#878b96;--white:#fff;--blue:#2962ff;--blue2:#1e53e5;--green:#089981;--gbg:#0c2b27;--amber:#f0a020;--abg:#2e2412;--red:#f23645;--rbg:#2f1519}
*,*::before,*::after{box-sizing:border-box}
html{background:var(--bg)}
body{margin:0;min-height:100vh;background:var(--bg);color:var(--text);font:15px/1.5 "Segoe UI",system-ui,sans-serif}
.wrap{max-width:660px;margin:0 auto;padding:20px 20px 24px}
header{display:flex;align-items:flex-start;gap:12px;margin-bottom:14px}
header>div:first-child{flex:1 1 auto;min-width:0}
h1{font-size:21px;color:var(--white);line-height:1.25;margin:0}
#h1p{font-size:14px;color:var(--dim);margin:3px 0 0}
.lang{display:flex;flex-shrink:0;border:1.5px solid #434651;border-radius:9px;overflow:hidden}
.lang button{font:bold 13px "Segoe UI",system-ui,sans-serif;background:transparent;color:var(--dim);border:0;padding:4px 10px;cursor:pointer}
.lang button.on{background:#2a2e39;color:var(--white)}
.card{background:var(--card);border:1px solid var(--line);border-radius:12px;padding:14px 16px;margin-bottom:12px}
.card h2{font-size:15.5px;color:var(--white);display:flex;align-items:center;gap:8px;margin:0 0 8px}
.pill{margin-left:auto;font-size:12.5px;font-weight:600;color:var(--dim)}
ul{margin:4px 0 0;padding-left:20px}
li{margin-bottom:2px}
ul.yes li::marker{color:var(--green)}
ul.no li::marker{color:var(--red)}
.cols{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:6px 18px}
@media (max-width:560px){.cols{grid-template-columns:1fr}}
.st{display:grid;grid-template-columns:28px 1fr;gap:10px;padding:9px 0;border-top:1px solid var(--line)}
#mt5form .st:first-child,#exform .st:first-child{border-top:0;padding-top:2px}
.ic{width:26px;height:26px;border-radius:50%;background:var(--blue);color:#fff;display:flex;align-items:center;justify-content:center;font-weight:800;font-size:13.5px}
.tt{color:var(--white)}
.f{display:block;margin-top:10px;font-size:13.5px;color:var(--dim)}
input[type=text],textarea{display:block;width:100%;font:13px/1.4 Consolas,"Cascadia Mono",monospace;padding:8px 11px;border-radius:9px;border:1.5px solid #434651;background:var(--bg);color:var(--white);outline:none;margin-top:4px}
input[type=text]:focus,textarea:focus{border-color:var(--blue)}
textarea{min-height:84px;resize:vertical}
.secret{-webkit-text-security:disc;text-security:disc}
.btn{font-family:"Segoe UI",system-ui,sans-serif;font-size:15px;font-weight:bold;border:0;border-radius:9px;padding:9px 18px;cursor:pointer;background:var(--blue);color:#fff;margin:10px 8px 0 0}
.btn:hover{background:var(--blue2)}
.btn:disabled{opacity:.55;cursor:default}
.btn.ghost{background:transparent;color:var(--text);border:1.5px solid #434651;font-weight:600}
.btn.ghost:hover{background:#2a2e39}
.btn.danger{background:transparent;color:#ff6b77;border:1.5px solid #6b2a31}
.btn.danger:hover{background:var(--rbg)}
.link{background:none;border:0;padding:0;font:inherit;color:#5b8cff;text-decoration:underline;cursor:pointer}
#mt5help{margin-left:6px}
.note{border-radius:9px;padding:9px 12px;margin-top:10px;font-size:14px;border-left:4px solid transparent}
.note.info{background:#172036;border-left-color:var(--blue)}
.note.warn{background:var(--abg);border-left-color:var(--amber)}
.note.bad{background:var(--rbg);border-left-color:var(--red)}
.note.ok{background:var(--gbg);border-left-color:var(--green)}
.dot{display:inline-block;width:9px;height:9px;border-radius:50%;margin-right:7px;position:relative;top:-1px;background:var(--dim)}
.dot.ok{background:var(--green)}
.dot.warn{background:var(--amber)}
.dot.bad{background:var(--red)}
.dim{color:var(--dim);font-size:13.5px}
#autohint{margin-top:4px}
#tray{margin-top:6px}
.chk{display:flex;align-items:center;gap:8px;margin-top:12px;cursor:pointer}
.chk input{width:16px;height:16px;margin:0;accent-color:var(--blue)}
.hide{display:none!important}
</style>
</head>
<body>
<div class="wrap">
<header>
<div><h1 id="h1"></h1><div id="h1p"></div></div>
<div class="lang" role="group" aria-label="Ngôn ngữ / Language"><button type="button" id="lvi" data-lang="vi" title="Tiếng Việt">VI</button><button type="button" id="len" data-lang="en" title="English">EN</button></div>
</header>
<section class="card">
<h2 id="runh"></h2>
<div id="runst"></div>
<button type="button" class="btn" id="chartb"></button>
<div class="note info" id="lna"></div>
<label class="chk"><input type="checkbox" id="auto"><span id="autot"></span></label>
<div class="dim" id="autohint"></div>
<div class="dim" id="tray"></div>
</section>
<section class="card" id="mt5">
<h2><span id="mt5h"></span><span class="pill" id="mt5pill"></span></h2>
<div id="mt5st"></div>
<div id="mt5form">
<div class="st"><span class="ic">1</span><span class="tt" id="m1"></span></div>
<div class="st"><span class="ic">2</span><span class="tt" id="m2"></span></div>
<div class="st"><span class="ic">3</span><span class="tt" id="m3"></span></div>
<textarea class="secret" id="mt5text" spellcheck="false" autocomplete="off"></textarea>
<button type="button" class="btn" id="mt5b"></button><button type="button" class="link" id="mt5help"></button>
<div id="mt5res"></div>
</div>
</section>
<section class="card" id="ex">
<h2><span id="exh"></span><span class="pill" id="expill"></span></h2>
<div id="exst"></div>
<div id="exform">
<div class="st"><span class="ic">1</span><span class="tt"><span id="e1"></span> <button type="button" class="link" id="signup"></button></span></div>
<div class="st"><span class="ic">2</span><span class="tt"><span id="e2"></span> <button type="button" class="link" id="exhelp"></button></span></div>
<div class="st"><span class="ic">3</span><span class="tt" id="e3"></span></div>
<label class="f" id="exaccl" for="exacc"></label>
<input type="text" id="exacc" inputmode="numeric" spellcheck="false" autocomplete="off">
<label class="f" id="exkeyl" for="exkey"></label>
<input type="text" id="exkey" spellcheck="false" autocomplete="off">
<label class="f" id="expkl" for="expk"></label>
<textarea class="secret" id="expk" spellcheck="false" autocomplete="off"></textarea>
<label class="f" id="exgwl" for="exgw"></label>
<input type="text" id="exgw" placeholder="@GATEWAY_HOST@" spellcheck="false" autocomplete="off">
<div class="note warn" id="exscope"></div>
<button type="button" class="btn" id="exb"></button>
<div id="exres"></div>
</div>
</section>
<section class="card">
<h2 id="what"></h2>
<div class="cols"><ul class="yes" id="reads"></ul><ul class="no" id="never"></ul></div>
</section>
</div>
</body>
</html>
)KRPAGE";

constexpr std::string_view GATEWAY_MARK = "@GATEWAY_HOST@";

std::string build_page() {
  std::string_view host = settings::DEFAULT_GATEWAY;
  if (host.starts_with("https://")) host.remove_prefix(8);
  std::string page(PAGE_TEMPLATE);
  const auto at = page.find(GATEWAY_MARK);
  page.replace(at, GATEWAY_MARK.size(), host);
  return page;
}

}  // namespace

const std::string SETUP_PAGE = build_page();

std::string_view uri_path(std::string_view uri) {
  std::string_view rest = uri;
  if (const auto colon = rest.find(':');
      colon != std::string_view::npos &&
      rest.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

SchemeAnswer serve_setup_page(std::string_view uri) {
  if (uri_path(uri) == SETUP_PATH) {
    return {200,
            {{{"Content-Type", "text/html; charset=utf-8"},
              {"Cache-Control", "no-store"},
              {"Content-Security-Policy", SETUP_CSP}}},
            SETUP_PAGE};
  }
  return {404,
          {{{"Content-Type", "text/plain"},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy", SETUP_CSP}}},
          "not found"};
}

}  // namespace kr
