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
#mt5st .dim,#exst .dim{margin-top:6px}
#runst,#mt5st,#exst,#mt5res,#exres{overflow-wrap:anywhere}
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
<script>
"use strict";
(() => {
const TEXTS = [
  ["h1", "Dữ liệu sàn của bạn cho Kestrova Chart",
   "Your broker data for Kestrova Chart"],
  ["h1p", "Giá đi thẳng từ MT5 / Exness của bạn về máy này rồi lên chart, không qua máy chủ Kestrova.",
   "Prices go straight from your MT5 / Exness to this PC and onto the chart, never through the Kestrova server."],
  ["runh", "Bridge trên máy này",
   "Bridge on this PC"],
  ["chartb", "Mở Kestrova Chart",
   "Open Kestrova Chart"],
  ["lna", "Lần đầu mở chart, Chrome / Edge hỏi cho phép trang truy cập thiết bị trong mạng cục bộ: bấm Cho phép (Allow). Không cho phép thì chart không lấy được giá từ bridge.",
   "The first time you open the chart, Chrome / Edge asks to let the page access devices on your local network: click Allow. Without it the chart cannot get prices from the bridge."],
  ["autot", "Tự chạy khi đăng nhập",
   "Start at login"],
  ["autohint", "Khi bật, app tự chép vào ~/.local/share/Programs/Kestrova Bridge để tự chạy được cả khi mở từ thư mục tạm hay file zip.",
   "When enabled, the app copies itself to ~/.local/share/Programs/Kestrova Bridge so it still starts even if opened from a temporary folder or a zip file."],
  ["mt5h", "MT5 trên máy này",
   "MT5 on this PC"],
  ["m1", "Mở MT5. Tools → Options → thẻ MCP → tích \"Enable internal server\" → OK.",
   "Open MT5. Tools → Options → the MCP tab → tick \"Enable internal server\" → OK."],
  ["m2", "Nên làm: Tools → Options → thẻ AI Assistant → ô Trading: chọn mức không cho đặt lệnh (Disabled) → OK. Key khi đó chỉ đọc được; EA / bot không bị ảnh hưởng.",
   "Recommended: Tools → Options → the AI Assistant tab → Trading: choose the option that does not allow trading (Disabled) → OK. The key can then only read; EAs / bots are not affected."],
  ["m3", "Tools → Options → thẻ MCP: bấm Copy, rồi dán vào ô dưới đây (Ctrl+V). Mã trên chart là các mã trong Market Watch của MT5.",
   "Tools → Options → the MCP tab: click Copy, then paste it into the box below (Ctrl+V). The chart lists the symbols in your MT5 Market Watch."],
  ["mt5help", "Tài liệu MCP của MT5",
   "MT5 MCP documentation"],
  ["exh", "Exness (Trading API)",
   "Exness (Trading API)"],
  ["e1", "Chưa có tài khoản Exness:",
   "No Exness account yet:"],
  ["signup", "Mở tài khoản Exness",
   "Open an Exness account"],
  ["e2", "Trong Personal Area của Exness mở Key Management, tạo key mới: chọn quyền Trading Read-only (chỉ đọc) và tài khoản cần lấy giá.",
   "In the Exness Personal Area open Key Management and create a key: choose the Trading Read-only scope and the account to read prices from."],
  ["exhelp", "Hướng dẫn của Exness",
   "Exness instructions"],
  ["e3", "Chép vào các ô dưới: số tài khoản, API key, private key (chuỗi 128 ký tự Exness cấp, hoặc khoá PEM nếu bạn tự tạo) và Gateway trong ô DNS của Key Management.",
   "Copy into the boxes below: the account number, the API key, the private key (the 128-character string Exness gives you, or your own PEM key) and the Gateway from the DNS box in Key Management."],
  ["exaccl", "Số tài khoản (account ID)",
   "Account number (account ID)"],
  ["exkeyl", "API key",
   "API key"],
  ["expkl", "Private key",
   "Private key"],
  ["exgwl", "Gateway (để trống thì dùng mặc định)",
   "Gateway (leave empty for the default)"],
  ["exscope", "Chỉ dùng key Trading Read-only. Exness API hiện chưa có cổ phiếu và chỉ số; vàng, tiền tệ, crypto thì có.",
   "Use a Trading Read-only key only. The Exness API does not carry stocks and indices for now; gold, currencies and crypto are there."],
  ["what", "Bridge đọc gì",
   "What the bridge reads"],
];
// What closing the window does: with a tray that shows the icon, and without one (the
// shell says which with a "kr-tray" event; until it does, the first).
const TRAY = {
  shown: ["Đóng cửa sổ này thì bridge vẫn chạy ở khay hệ thống. Muốn dừng hẳn: bấm biểu tượng → Thoát.",
    "Closing this window keeps the bridge running in the system tray. To stop it: click the icon → Quit."],
  none: ["Máy này không có khay hệ thống để hiện biểu tượng: đóng cửa sổ này thì bridge dừng hẳn.",
    "No system tray shows the icon on this desktop: closing this window stops the bridge."],
};
const PLACEHOLDER = ["Dán đoạn đã Copy trong MT5 (hoặc chỉ key) vào đây",
  "Paste what you copied in MT5 (or just the key) here"];
const LISTS = {
  reads: [
    ["Danh sách mã và giá bid / ask", "The symbol list and bid / ask prices"],
    ["Nến lịch sử M1 tới D1", "Historical candles, M1 to D1"],
  ],
  never: [
    ["Không đọc mật khẩu, số dư, lệnh", "Never reads passwords, balances or orders"],
    ["Không đặt / sửa / đóng lệnh", "Never places, changes or closes orders"],
    ["Key lưu mã hoá trên máy này, không gửi lên Kestrova", "Keys stay encrypted on this PC, never sent to Kestrova"],
  ],
};

const $ = (id) => document.getElementById(id);
const SOURCES = [["mt5", "mt5", "MT5"], ["exness", "ex", "Exness"]];

let lang = "vi";
let trayShown = true;
let st = null;
let busy = false;
const edit = {mt5: false, exness: false};
const res = {mt5: null, exness: null};

const T = (vi, en) => (lang === "en" ? en : vi);

// A value from the program as text: missing is empty, and a value that cannot be turned
// into text (an object with a broken toString) is empty as well.
function text(v) {
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  try {
    return String(v);
  } catch (e) {
    return "";
  }
}

// A field of a record from the program, undefined when the record is not an object.
const field = (o, k) => (o !== null && typeof o === "object" ? o[k] : undefined);

// A count: the number itself, 0 for anything that is not a number.
const count = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function pick(message) {
  const s = text(message);
  const at = s.indexOf(" / ");
  if (at < 0) return s;
  return lang === "en" ? s.slice(at + 3) : s.slice(0, at);
}

const ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"};
const esc = (v) => text(v).replace(/[&<>"']/g, (c) => ESCAPES[c]);

// The text of a rejected call.
function reason(e) {
  if (e !== null && typeof e === "object" && typeof e.message === "string") return e.message;
  return text(e);
}

function call(command, args) {
  return new Promise((resolve, reject) => {
    const bridge = window.__KR__;
    if (!bridge || typeof bridge.invoke !== "function") {
      reject(new Error("command bridge unavailable"));
      return;
    }
    Promise.resolve(bridge.invoke(command, args || {})).then(resolve, reject);
  });
}

// A refresh writes into the document only what changed: a status answer like the last
// one leaves the engine nothing to lay out or paint, and a repaint with the same content
// keeps the buttons under the pointer and the keyboard focus.
const painted = new WeakMap();
function setHtml(el, html) {
  if (painted.get(el) === html) return;
  el.innerHTML = html;
  painted.set(el, html);
}
function setText(el, value) {
  if (el.textContent !== value) el.textContent = value;
}

function paintStatic() {
  document.documentElement.lang = lang;
  for (const [id, vi, en] of TEXTS) $(id).textContent = T(vi, en);
  $("tray").textContent = T(...(trayShown ? TRAY.shown : TRAY.none));
  $("mt5text").placeholder = T(PLACEHOLDER[0], PLACEHOLDER[1]);
  for (const id of Object.keys(LISTS)) {
    const list = $(id);
    list.replaceChildren();
    for (const [vi, en] of LISTS[id]) {
      const item = document.createElement("li");
      item.textContent = T(vi, en);
      list.appendChild(item);
    }
  }
  $("lvi").classList.toggle("on", lang === "vi");
  $("len").classList.toggle("on", lang === "en");
}

function refresh() {
  return call("status", {})
    .then((answer) => {
      // Anything but a record is no answer: the last record stays.
      if (answer === null || typeof answer !== "object") return;
      st = answer;
      render();
    }, () => {})
    .catch(() => {});
}

function tradeWarn() {
  return '<div class="note warn">' +
    T("Key MT5 này còn cho phép đặt lệnh qua MCP. Bridge chỉ đọc giá, nhưng nên tắt quyền này: trong MT5 vào Tools → Options → thẻ AI Assistant → ô Trading, chọn mức không cho đặt lệnh (Disabled) → OK. EA / bot của bạn không bị ảnh hưởng.",
      "This MT5 key still allows trading through MCP. The bridge only reads prices, but switch this off: in MT5 go to Tools → Options → the AI Assistant tab → Trading, choose the option that does not allow trading (Disabled) → OK. Your EAs / bots are not affected.") +
    "</div>";
}

// The dot class and the markup of a saved source's line.
function srcLine(id, name, s) {
  const state = field(s, "state");
  if (state === "ok") {
    const markets = count(field(s, "markets"));
    return ["ok", T("Đang lấy dữ liệu từ ", "Getting data from ") + name +
      (markets > 0 ? " · " + esc(markets) + T(" mã", " symbols") : "")];
  }
  if (state === "error") {
    const hint = id === "mt5"
      ? T('MT5 phải đang mở và bật "Enable internal server". Bridge tự thử lại.',
        'MT5 must be open with "Enable internal server" ticked. The bridge keeps trying.')
      : T("Bridge tự thử lại.", "The bridge keeps trying.");
    return ["bad", esc(pick(field(s, "error"))) + ". " + hint];
  }
  return ["warn", T("Đang kết nối ", "Connecting to ") + name + "…"];
}

function renderSource(id, prefix, name) {
  let s = field(st, id);
  if (s === null || typeof s !== "object") s = {saved: false};
  const saved = s.saved === true;
  setText($(prefix + "pill"), saved ? T("Đã lưu key", "Key saved") : T("Chưa kết nối", "Not connected"));

  let box = "";
  if (saved) {
    const [dot, line] = srcLine(id, name, s);
    box = '<div><span class="dot ' + dot + '"></span>' + line + "</div>";
    if (id === "mt5" && s.trade_allowed === true) box += tradeWarn();
    box += '<button type="button" class="btn ghost" data-act="edit" data-id="' + id + '">' +
      (edit[id] ? T("Đóng", "Close") : T("Đổi key", "Change key")) + "</button>";
    box += '<button type="button" class="btn danger" data-act="remove" data-id="' + id + '">' +
      T("Xoá key", "Remove key") + "</button>";
    box += '<div class="dim">' +
      T("Xoá key: xoá khỏi máy này và ngừng lấy dữ liệu từ nguồn này.",
        "Remove key: deletes it from this PC and stops this source.") + "</div>";
  }
  setHtml($(prefix + "st"), box);

  $(prefix + "form").classList.toggle("hide", saved && !edit[id]);

  const button = $(prefix + "b");
  setText(button, busy === id ? T("Đang kiểm tra…", "Checking…") : T("Kết nối", "Connect"));
  const disabled = busy !== false;
  if (button.disabled !== disabled) button.disabled = disabled;

  const r = res[id];
  let result = "";
  if (r !== null) {
    if (field(r, "ok") !== true) {
      result = '<div class="note bad">' + esc(pick(field(r, "error"))) + "</div>";
    } else {
      result = '<div class="note ok">' + T("Đã kết nối", "Connected") + " · " +
        esc(count(field(r, "markets"))) + T(" mã", " symbols") + "</div>";
      if (field(r, "trade_allowed") === true) result += tradeWarn();
    }
  }
  setHtml($(prefix + "res"), result);
}

function render() {
  if (st === null) return;
  const wanted = field(st, "lang");
  if ((wanted === "vi" || wanted === "en") && wanted !== lang) {
    lang = wanted;
    paintStatic();
  }

  const port = esc(field(st, "port"));
  let run;
  if (field(st, "listening") === true) {
    const pages = count(field(st, "pages"));
    run = '<span class="dot ok"></span>' + T("Đang chạy", "Running") + " · 127.0.0.1:" + port + " · " +
      (pages > 0 ? esc(pages) + T(" tab chart đang nối", " chart tab(s) connected")
        : T("chưa có tab chart nào nối", "no chart tab connected yet"));
  } else {
    run = '<div class="note bad">' + T("Không mở được cổng ", "Cannot open port ") + port +
      T(" trên máy này: có thể một bridge khác đang chạy. Thoát bản kia (khay hệ thống) rồi mở lại.",
        " on this PC: another bridge may be running. Quit it (system tray) and start this one again.") +
      "</div>";
  }
  setHtml($("runst"), run);

  const auto = $("auto");
  const on = field(st, "autostart") === true;
  if (document.activeElement !== auto && auto.checked !== on) auto.checked = on;

  for (const [id, prefix, name] of SOURCES) renderSource(id, prefix, name);
}

// A connect's answer stands under its button, which may sit at the window's lower edge:
// the box is brought into sight, and nothing moves when it is in sight already.
function showResult(id) {
  $((id === "mt5" ? "mt5" : "ex") + "res").scrollIntoView({block: "nearest"});
}

async function connect(id) {
  if (busy !== false) return;
  let command;
  let args;
  if (id === "mt5") {
    const pasted = $("mt5text").value;
    if (pasted.trim() === "") {
      res.mt5 = {ok: false, error: T("Chưa dán gì vào ô.", "Nothing pasted yet.")};
      render();
      showResult("mt5");
      return;
    }
    command = "connect_mt5";
    args = {text: pasted};
  } else {
    command = "connect_exness";
    args = {
      account: $("exacc").value.trim(),
      apiKey: $("exkey").value.trim(),
      privateKey: $("expk").value,
      gateway: $("exgw").value.trim(),
    };
  }
  busy = id;
  res[id] = null;
  render();
  let answer;
  try {
    answer = await call(command, args);
  } catch (e) {
    answer = {ok: false, error: reason(e)};
  }
  if (answer === null || typeof answer !== "object") answer = {ok: false, error: text(answer)};
  busy = false;
  res[id] = answer;
  if (answer.ok === true) {
    edit[id] = false;
    const inputs = id === "mt5" ? ["mt5text"] : ["exacc", "exkey", "expk", "exgw"];
    for (const input of inputs) $(input).value = "";
  }
  render();
  showResult(id);
  await refresh();
}

const LINKS = {mt5help: "mt5_mcp", signup: "exness_signup", exhelp: "exness_keys"};
const quiet = (promise) => promise.catch(() => {});

document.addEventListener("click", (event) => {
  const target = event.target;
  const button = target instanceof Element ? target.closest("button") : null;
  if (button === null) return;
  const chosen = button.getAttribute("data-lang");
  if (chosen === "vi" || chosen === "en") {
    lang = chosen;
    if (st !== null && typeof st === "object") st.lang = chosen;
    paintStatic();
    render();
    quiet(call("set_lang", {lang: chosen})).then(refresh);
    return;
  }
  const act = button.getAttribute("data-act");
  const id = button.getAttribute("data-id");
  if ((act === "edit" || act === "remove") && (id === "mt5" || id === "exness")) {
    res[id] = null;
    if (act === "edit") {
      edit[id] = !edit[id];
      render();
    } else {
      edit[id] = false;
      quiet(call("remove", {id})).then(refresh);
    }
    return;
  }
  if (button.id === "chartb") quiet(call("open_chart", {}));
  else if (button.id === "mt5b") connect("mt5");
  else if (button.id === "exb") connect("exness");
  else if (Object.hasOwn(LINKS, button.id)) quiet(call("open_link", {which: LINKS[button.id]}));
});

window.addEventListener("kr-tray", (event) => {
  const shown = field(event.detail, "shown");
  if (typeof shown !== "boolean" || shown === trayShown) return;
  trayShown = shown;
  paintStatic();
});

$("auto").addEventListener("change", () => {
  const box = $("auto");
  call("autostart", {on: box.checked}).then((answer) => {
    box.checked = field(answer, "autostart") === true;
  }, () => {});
});

paintStatic();
refresh();
setInterval(refresh, 1500);
})();
</script>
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

std::string tray_event_script(bool shown) {
  return std::string("window.dispatchEvent(new CustomEvent(\"kr-tray\", {detail: {shown: ") +
         (shown ? "true" : "false") + "}}));";
}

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
