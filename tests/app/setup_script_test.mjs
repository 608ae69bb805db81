// The setup page's script in headless Chromium: the page is the build's filled-in
// setup_page.html (argv[2]), served with the headers of the program's scheme handler; the
// shell's command bridge is a stand-in that the test drives.
import nodeTest from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const CSP =
  "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; " +
  'img-src data:; connect-src ipc: http://ipc.localhost';

// As serve_setup_page answers (tests/app/setup_page_test.cpp holds it to the same).
const HEADERS = {
  'Content-Type': 'text/html; charset=utf-8',
  'Cache-Control': 'no-store',
  'Content-Security-Policy': CSP,
};
const PAGE = readFileSync(process.argv[2]);

const requests = [];
const server = http.createServer((req, res) => {
  requests.push(req.url);
  if (req.url !== '/setup.html') {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, HEADERS);
  res.end(PAGE);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const PAGE_URL = `http://127.0.0.1:${server.address().port}/setup.html`;

const profile = mkdtempSync(join(tmpdir(), 'kr-setup-page-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 720, height: 860 },
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});

nodeTest.after(async () => {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
});

// Only the tests whose names match KR_ONLY and not KR_EXCEPT (regular expressions; unset:
// every test), so that CTest can run parts of this file side by side.
const onlyTests = process.env.KR_ONLY ? new RegExp(process.env.KR_ONLY) : null;
const exceptTests = process.env.KR_EXCEPT ? new RegExp(process.env.KR_EXCEPT) : null;
function test(name, fn) {
  if ((!onlyTests || onlyTests.test(name)) && !exceptTests?.test(name)) nodeTest(name, fn);
}

// ---- the stand-in bridge ----

// Runs in the page before its own script. Every command is recorded; `status` answers
// the record the test set; other commands answer from `answers` by mode: a value, a
// rejection, a synchronous throw, an answer held until the test releases it, or none.
function standIn(setup) {
  const b = {
    calls: [],
    status: setup.status,
    answers: setup.answers || {},
    held: {},
    violations: [],
  };
  window.__bridge = b;
  document.addEventListener('securitypolicyviolation', (e) =>
    b.violations.push(e.violatedDirective + ' ' + e.blockedURI));
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const respond = (how, command) => {
    if (how === undefined) return Promise.resolve(null);
    if (how.never) return new Promise(() => {});
    if (how.hold) return new Promise((resolve, reject) => { b.held[command] = { resolve, reject }; });
    if ('reject' in how) return Promise.reject(how.plain ? how.reject : new Error(how.reject));
    if ('throw' in how) throw new Error(how.throw);
    return Promise.resolve(clone(how.value));
  };
  const invoke = (command, args) => {
    b.calls.push({ command, args: clone(args) });
    if (command === 'status') return respond(b.status, command);
    // Like the program: the chosen language shows in the following status records.
    if (command === 'set_lang' && b.status && b.status.value && !b.answers.set_lang) {
      b.status.value.lang = args.lang === 'en' ? 'en' : 'vi';
      return Promise.resolve({ ok: true });
    }
    return respond(b.answers[command], command);
  };
  Object.defineProperty(window, '__KR__', { value: Object.freeze({ invoke }) });
}

// A fresh page with the stand-in; `errors` collects script errors and console errors.
async function openPage(setup) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  await page.addInitScript(standIn, setup);
  const response = await page.goto(PAGE_URL);
  assert.equal(response.headers()['content-security-policy'], CSP);
  return { page, errors };
}

async function closePage({ page, errors }) {
  assert.deepEqual(await page.evaluate(() => window.__bridge.violations), []);
  assert.deepEqual(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.close();
}

const statusCalls = (page) =>
  page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'status').length);
const callsOf = (page, command) =>
  page.evaluate((c) => window.__bridge.calls.filter((x) => x.command === c).map((x) => x.args), command);

// Waits, with a generous deadline, until `n` more status calls have been answered from
// now on; the last of them has been rendered once this returns.
async function refreshes(page, n = 1) {
  const from = await statusCalls(page);
  await page.waitForFunction(
    (want) => window.__bridge.calls.filter((c) => c.command === 'status').length >= want,
    from + n, { timeout: 20000, polling: 50 });
}

async function setStatus(page, value) {
  await page.evaluate((v) => { window.__bridge.status = { value: v }; }, value);
  await refreshes(page, 1);
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000, polling: 50 });

// What a user sees of the dynamic parts of the page.
function snapshot(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const box = (id) => {
      const e = el(id);
      const parts = [];
      for (const n of e.querySelectorAll('.note')) parts.push('note ' + n.className.slice(5) + ': ' + n.textContent);
      for (const n of e.querySelectorAll('.dot')) parts.push(n.className);
      for (const n of e.querySelectorAll('button'))
        parts.push(`${n.className} ${n.dataset.act}/${n.dataset.id}: ${n.textContent}`);
      for (const n of e.querySelectorAll('.dim')) parts.push('dim: ' + n.textContent);
      return { text: e.textContent, parts };
    };
    const source = (p) => ({
      pill: el(p + 'pill').textContent,
      st: box(p + 'st'),
      form: el(p + 'form').classList.contains('hide') ? 'hidden' : 'shown',
      button: el(p + 'b').textContent + (el(p + 'b').disabled ? ' (disabled)' : ''),
      res: box(p + 'res'),
    });
    return {
      lang: document.documentElement.lang,
      title: el('h1').textContent,
      run: box('runst'),
      auto: el('auto').checked,
      mt5: source('mt5'),
      ex: source('ex'),
    };
  });
}

// `got` cut down to the keys that `want` names, level by level.
function only(got, want) {
  if (want === null || typeof want !== 'object' || Array.isArray(want) || got === null || typeof got !== 'object') return got;
  return Object.fromEntries(Object.keys(want).map((k) => [k, only(got[k], want[k])]));
}

const NONE = { saved: false };
const record = (over = {}) => ({
  autostart: false, exness: NONE, lang: 'vi', listen_error: null, listening: true,
  mt5: NONE, pages: 0, port: 47219, ...over,
});
const src = (over) => ({ error: '', markets: 0, saved: true, state: 'ok', trade_allowed: false, ...over });

const MT5_HINT_EN = 'MT5 must be open with "Enable internal server" ticked. The bridge keeps trying.';
const MT5_HINT_VI = 'MT5 phải đang mở và bật "Enable internal server". Bridge tự thử lại.';
const TRADE_EN =
  'This MT5 key still allows trading through MCP. The bridge only reads prices, but switch this off: ' +
  'in MT5 go to Tools → Options → the AI Assistant tab → Trading, choose the option that does not allow ' +
  'trading (Disabled) → OK. Your EAs / bots are not affected.';
const REMOVE_EN = 'Remove key: deletes it from this PC and stops this source.';
const savedButtons = (id, first = 'Change key') => [
  `btn ghost edit/${id}: ${first}`, `btn danger remove/${id}: Remove key`, 'dim: ' + REMOVE_EN];

// The boxes that hold a trade warning a user can see.
const visibleTradeWarnings = (page) => page.evaluate((warning) =>
  [...document.querySelectorAll('.note.warn')]
    .filter((n) => n.textContent === warning && n.getClientRects().length > 0)
    .map((n) => n.parentElement.id), TRADE_EN);

// What the page writes into its document while `n` more status answers come in and are
// rendered: one line per mutation.
const mutationsOver = (page, n) => page.evaluate(async (count) => {
  const seen = [];
  const note = (list) => {
    for (const m of list) seen.push(`${m.type} ${m.target.id || m.target.nodeName} ${m.attributeName || ''}`.trim());
  };
  const observer = new MutationObserver(note);
  observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const calls = () => window.__bridge.calls.filter((c) => c.command === 'status').length;
  const want = calls() + count;
  // An answer is rendered in the same task as its call (the stand-in answers at once).
  await new Promise((resolve) => {
    const timer = setInterval(() => { if (calls() >= want) { clearInterval(timer); resolve(); } }, 50);
  });
  note(observer.takeRecords());
  observer.disconnect();
  return seen;
}, n);

test('the page loads under its policy, paints its texts and asks for the status', async () => {
  const p = await openPage({ status: { never: true } });
  const { page } = p;
  // Before any answer: fixed texts only; dynamic parts empty, both forms shown.
  const s = await snapshot(page);
  assert.equal(s.lang, 'vi');
  assert.equal(s.title, 'Dữ liệu sàn của bạn cho Kestrova Chart');
  assert.deepEqual([s.run.text, s.mt5.pill, s.mt5.button, s.mt5.form, s.ex.form], ['', '', '', 'shown', 'shown']);
  const texts = await page.evaluate(() => ({
    autot: document.getElementById('autot').textContent,
    tray: document.getElementById('tray').textContent,
    placeholder: document.getElementById('mt5text').placeholder,
    reads: [...document.querySelectorAll('#reads li')].map((li) => li.textContent),
    never: document.querySelectorAll('#never li').length,
    on: [...document.querySelectorAll('.lang button.on')].map((b) => b.id),
  }));
  assert.deepEqual(texts, {
    autot: 'Tự chạy khi đăng nhập',
    tray: 'Đóng cửa sổ này thì bridge vẫn chạy ở khay hệ thống. Muốn dừng hẳn: bấm biểu tượng → Thoát.',
    placeholder: 'Dán đoạn đã Copy trong MT5 (hoặc chỉ key) vào đây',
    reads: ['Danh sách mã và giá bid / ask', 'Nến lịch sử M1 tới D1'],
    never: 3,
    on: ['lvi'],
  });
  assert.deepEqual((await page.evaluate(() => window.__bridge.calls))[0], { command: 'status', args: {} });
  // Nothing but the page itself is requested.
  assert.deepEqual(requests.filter((r) => r !== '/setup.html' && r !== '/favicon.ico'), []);
  await closePage(p);
});

test('the note on closing the window says whether a tray keeps the bridge running', async () => {
  const p = await openPage({ status: { value: record() } });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent !== '');
  const note = () => page.evaluate(() => document.getElementById('tray').textContent);
  const tray = (detail) => page.evaluate((d) => window.dispatchEvent(new CustomEvent('kr-tray', { detail: d })), detail);
  const TRAY_VI = 'Đóng cửa sổ này thì bridge vẫn chạy ở khay hệ thống. Muốn dừng hẳn: bấm biểu tượng → Thoát.';
  const NONE_VI = 'Máy này không có khay hệ thống để hiện biểu tượng: đóng cửa sổ này thì bridge dừng hẳn.';
  const NONE_EN = 'No system tray shows the icon on this desktop: closing this window stops the bridge.';
  const TRAY_EN = 'Closing this window keeps the bridge running in the system tray. To stop it: click the icon → Quit.';
  // Until the shell says otherwise, the tray's text.
  assert.equal(await note(), TRAY_VI);
  await tray({ shown: false });
  assert.equal(await note(), NONE_VI);
  // Anything but a yes or no leaves it as it is.
  for (const bad of [null, 'yes', { shown: 'true' }, { shown: 1 }, {}]) {
    await tray(bad);
    assert.equal(await note(), NONE_VI, JSON.stringify(bad));
  }
  // The language switch keeps it, in the other language.
  await setStatus(page, record({ lang: 'en' }));
  assert.equal(await note(), NONE_EN);
  await tray({ shown: true });
  assert.equal(await note(), TRAY_EN);
  await closePage(p);
});

test('the elements stand where the layout puts them: each result box inside its form', async () => {
  const p = await openPage({ status: { never: true } });
  const { page } = p;
  const layout = {
    mt5: ['mt5h', 'mt5pill', 'mt5st', 'mt5form'],
    mt5form: ['m1', 'm2', 'm3', 'mt5text', 'mt5b', 'mt5help', 'mt5res'],
    ex: ['exh', 'expill', 'exst', 'exform'],
    exform: ['e1', 'signup', 'e2', 'exhelp', 'e3', 'exaccl', 'exacc', 'exkeyl', 'exkey', 'expkl', 'expk',
             'exgwl', 'exgw', 'exscope', 'exb', 'exres'],
  };
  for (const [parent, children] of Object.entries(layout)) {
    const inside = await page.evaluate(([id, want]) =>
      [...document.getElementById(id).querySelectorAll('[id]')].map((e) => e.id).filter((c) => want.includes(c)),
    [parent, children]);
    assert.deepEqual(inside, children, parent);
  }
  await closePage(p);
});

test('a refresh that brings nothing new writes nothing into the page', async () => {
  const p = await openPage({ status: { value: record() }, answers: { connect_exness: { hold: true } } });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent !== '');
  const records = [
    ['nothing saved', record()],
    ['both saved, MT5 may trade, English',
     record({ lang: 'en', autostart: true, pages: 2, mt5: src({ markets: 12, trade_allowed: true }), exness: src({ markets: 3 }) })],
    ['an error and a source connecting',
     record({ lang: 'en', mt5: src({ state: 'error', error: 'Hỏng / Broken <b>' }), exness: src({ state: 'connecting' }) })],
    ['the port not open', record({ listening: false, listen_error: 'in use' })],
  ];
  for (const [name, value] of records) {
    await setStatus(page, value);
    assert.deepEqual(await mutationsOver(page, 2), [], name);
  }
  // A form opened with Change key, and a connect in flight.
  await setStatus(page, record({ lang: 'en', exness: src({ markets: 3 }) }));
  await page.click('#exst [data-act=edit]');
  await page.fill('#expk', 'p');
  assert.deepEqual(await mutationsOver(page, 2), [], 'a form open');
  await page.click('#exb');
  await until(page, () => document.getElementById('exb').textContent === 'Checking…');
  assert.deepEqual(await mutationsOver(page, 2), [], 'a connect in flight');
  // What does change is written.
  await page.evaluate(() => { window.__bridge.status.value.pages = 5; });
  assert.notDeepEqual(await mutationsOver(page, 2), [], 'a new count of pages');
  await closePage(p);
});

test('status records render as the page shows them', async () => {
  const p = await openPage({ status: { value: record() } });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent !== '');
  const cases = [
    {
      name: 'nothing saved, Vietnamese',
      status: record(),
      want: {
        run: { text: 'Đang chạy · 127.0.0.1:47219 · chưa có tab chart nào nối', parts: ['dot ok'] },
        mt5: { pill: 'Chưa kết nối', st: { text: '', parts: [] }, form: 'shown', button: 'Kết nối',
               res: { text: '', parts: [] } },
        ex: { pill: 'Chưa kết nối', st: { text: '', parts: [] }, form: 'shown', button: 'Kết nối',
              res: { text: '', parts: [] } },
      },
    },
    {
      name: 'pages connected, English',
      status: record({ lang: 'en', pages: 3, port: 50001 }),
      want: { run: { text: 'Running · 127.0.0.1:50001 · 3 chart tab(s) connected', parts: ['dot ok'] },
              mt5: { pill: 'Not connected', button: 'Connect' } },
    },
    {
      name: 'pages missing counts as 0',
      status: (() => { const r = record({ lang: 'en' }); delete r.pages; return r; })(),
      want: { run: { text: 'Running · 127.0.0.1:47219 · no chart tab connected yet', parts: ['dot ok'] } },
    },
    {
      name: 'port not open: the note with the port',
      status: record({ lang: 'en', listening: false, listen_error: 'Address already in use (os error 98)' }),
      want: { run: { text: 'Cannot open port 47219 on this PC: another bridge may be running. Quit it (system tray) and start this one again.',
                     parts: ['note bad: Cannot open port 47219 on this PC: another bridge may be running. Quit it (system tray) and start this one again.'] } },
    },
    {
      name: 'port not open, Vietnamese',
      status: record({ listening: false, port: 123 }),
      want: { run: { text: 'Không mở được cổng 123 trên máy này: có thể một bridge khác đang chạy. Thoát bản kia (khay hệ thống) rồi mở lại.' } },
    },
    {
      name: 'MT5 getting data with 0 markets: no count',
      status: record({ lang: 'en', mt5: src({ markets: 0 }) }),
      want: { mt5: { pill: 'Key saved', form: 'hidden', button: 'Connect',
                     st: { text: 'Getting data from MT5' + 'Change keyRemove key' + REMOVE_EN,
                           parts: ['dot ok', ...savedButtons('mt5')] } },
              ex: { pill: 'Not connected', form: 'shown', st: { text: '', parts: [] } } },
    },
    {
      name: 'MT5 with markets and trading allowed: count and the warning',
      status: record({ lang: 'en', mt5: src({ markets: 12, trade_allowed: true }) }),
      want: { mt5: { st: { text: 'Getting data from MT5 · 12 symbols' + TRADE_EN + 'Change keyRemove key' + REMOVE_EN,
                           parts: ['note warn: ' + TRADE_EN, 'dot ok', ...savedButtons('mt5')] } } },
    },
    {
      name: 'Exness with trading allowed shows no warning; Vietnamese count',
      status: record({ exness: src({ markets: 7, trade_allowed: true }) }),
      want: { ex: { pill: 'Đã lưu key', form: 'hidden',
                    st: { text: 'Đang lấy dữ liệu từ Exness · 7 mãĐổi keyXoá keyXoá key: xoá khỏi máy này và ngừng lấy dữ liệu từ nguồn này.',
                          parts: ['dot ok', 'btn ghost edit/exness: Đổi key', 'btn danger remove/exness: Xoá key',
                                  'dim: Xoá key: xoá khỏi máy này và ngừng lấy dữ liệu từ nguồn này.'] } } },
    },
    {
      name: 'connecting',
      status: record({ lang: 'en', exness: src({ state: 'connecting' }) }),
      want: { ex: { st: { text: 'Connecting to Exness…' + 'Change keyRemove key' + REMOVE_EN,
                          parts: ['dot warn', ...savedButtons('exness')] } } },
    },
    {
      name: 'an error without " / " is whole in English',
      status: record({ lang: 'en', mt5: src({ state: 'error', error: 'HTTP 503' }) }),
      want: { mt5: { st: { text: 'HTTP 503. ' + MT5_HINT_EN + 'Change keyRemove key' + REMOVE_EN,
                           parts: ['dot bad', ...savedButtons('mt5')] } } },
    },
    {
      name: 'an error without " / " is whole in Vietnamese',
      status: record({ mt5: src({ state: 'error', error: 'HTTP 503' }) }),
      want: { mt5: { st: { text: 'HTTP 503. ' + MT5_HINT_VI + 'Đổi keyXoá keyXoá key: xoá khỏi máy này và ngừng lấy dữ liệu từ nguồn này.' } } },
    },
    {
      name: 'a bilingual error shows its English half, split at the first " / "',
      status: record({ lang: 'en', exness: src({ state: 'error', error: 'Lỗi mạng / network down / twice' }) }),
      want: { ex: { st: { text: 'network down / twice. The bridge keeps trying.' + 'Change keyRemove key' + REMOVE_EN } } },
    },
    {
      name: 'a bilingual error shows its Vietnamese half',
      status: record({ exness: src({ state: 'error', error: 'Lỗi mạng / network down / twice' }) }),
      want: { ex: { st: { text: 'Lỗi mạng. Bridge tự thử lại.Đổi keyXoá keyXoá key: xoá khỏi máy này và ngừng lấy dữ liệu từ nguồn này.' } } },
    },
    {
      name: 'markup characters in an error are text',
      status: record({ lang: 'en', exness: src({ state: 'error', error: `<b>bold</b> & "q" 'a' &amp;` }) }),
      want: { ex: { st: { text: `<b>bold</b> & "q" 'a' &amp;. The bridge keeps trying.` + 'Change keyRemove key' + REMOVE_EN } } },
    },
    {
      name: 'a missing source entry is not saved',
      status: (() => { const r = record({ lang: 'en' }); delete r.mt5; return r; })(),
      want: { mt5: { pill: 'Not connected', form: 'shown', st: { text: '', parts: [] } } },
    },
  ];
  for (const c of cases) {
    await setStatus(page, c.status);
    assert.deepEqual(only(await snapshot(page), c.want), c.want, c.name);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#runst b, #mt5st b, #exst b').length), 0, c.name);
  }
  await closePage(p);
});

test('connect: busy across refreshes, success, failure, rejection and nothing pasted', async () => {
  const p = await openPage({ status: { value: record({ lang: 'en' }) }, answers: { connect_mt5: { hold: true } } });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent === 'Connect');

  // Spaces and line breaks only: no command, the message in the page's language.
  await page.fill('#mt5text', '  \n\t \n');
  await page.click('#mt5b');
  await until(page, () => document.getElementById('mt5res').textContent !== '');
  let s = await snapshot(page);
  assert.deepEqual(s.mt5.res.parts, ['note bad: Nothing pasted yet.']);
  assert.deepEqual(await callsOf(page, 'connect_mt5'), []);

  // A real paste is sent as typed; both buttons are disabled, only MT5's reads Checking…,
  // and that holds over later refreshes.
  const pasted = '  {"url":"http://127.0.0.1:22346/mcp","key":"k1"}\n';
  await page.fill('#mt5text', pasted);
  await page.click('#mt5b');
  await until(page, () => document.getElementById('mt5b').textContent === 'Checking…');
  s = await snapshot(page);
  assert.equal(s.mt5.button, 'Checking… (disabled)');
  assert.equal(s.ex.button, 'Connect (disabled)');
  assert.deepEqual(s.mt5.res.parts, []);
  await refreshes(page, 2);
  s = await snapshot(page);
  assert.deepEqual([s.mt5.button, s.ex.button], ['Checking… (disabled)', 'Connect (disabled)']);
  assert.deepEqual(await callsOf(page, 'connect_mt5'), [{ text: pasted }]);
  // A second click while busy sends nothing.
  await page.click('#exb', { force: true });
  assert.deepEqual(await callsOf(page, 'connect_exness'), []);

  // Success: the count (also 0), the warning, the box emptied, a refresh follows.
  const before = await statusCalls(page);
  await page.evaluate(() => {
    window.__bridge.status.value.mt5 = { error: '', markets: 0, saved: true, state: 'ok', trade_allowed: true };
    window.__bridge.held.connect_mt5.resolve({ markets: 0, ok: true, trade_allowed: true });
  });
  await until(page, () => document.getElementById('mt5pill').textContent === 'Key saved');
  s = await snapshot(page);
  assert.ok((await statusCalls(page)) > before);
  assert.deepEqual(s.mt5.res.parts, ['note ok: Connected · 0 symbols', 'note warn: ' + TRADE_EN]);
  assert.deepEqual([s.mt5.button, s.ex.button, s.mt5.form], ['Connect', 'Connect', 'hidden']);
  assert.equal(await page.inputValue('#mt5text'), '');
  // The result box closed with its form: the one trade warning on screen is the status
  // box's.
  assert.equal(await page.isVisible('#mt5res .note.ok'), false);
  assert.deepEqual(await visibleTradeWarnings(page), ['mt5st']);

  // Exness: the trimmed fields, the private key as typed; a failure keeps the inputs and
  // shows the half of the page's language.
  await page.evaluate(() => { window.__bridge.answers.connect_exness = { value: { error: 'Sai key / Bad key', ok: false } }; });
  await page.fill('#exacc', ' 1234 ');
  await page.fill('#exkey', '\tak ');
  await page.fill('#expk', ' pk\n');
  await page.fill('#exgw', ' gw.example ');
  await page.click('#exb');
  await until(page, () => document.getElementById('exres').textContent === 'Bad key');
  assert.deepEqual(await callsOf(page, 'connect_exness'),
    [{ account: '1234', apiKey: 'ak', privateKey: ' pk\n', gateway: 'gw.example' }]);
  assert.deepEqual(await Promise.all(['#exacc', '#exkey', '#expk', '#exgw'].map((q) => page.inputValue(q))),
    [' 1234 ', '\tak ', ' pk\n', ' gw.example ']);
  s = await snapshot(page);
  assert.deepEqual(s.ex.res.parts, ['note bad: Bad key']);
  assert.equal(s.ex.button, 'Connect');

  // A rejected call is shown like a failed answer: an Error's message, or a plain text.
  for (const [how, want] of [
    [{ reject: 'command connect_exness not allowed' }, 'command connect_exness not allowed'],
    [{ reject: 'Bị từ chối / Refused <now>', plain: true }, 'Refused <now>'],
    [{ throw: 'bridge gone' }, 'bridge gone'],
  ]) {
    await page.evaluate((h) => { window.__bridge.answers.connect_exness = h; }, how);
    await page.click('#exb');
    await until(page, (w) => document.getElementById('exres').textContent === w, want);
    s = await snapshot(page);
    assert.deepEqual(s.ex.res.parts, ['note bad: ' + want]);
    assert.equal(s.ex.button, 'Connect');
  }
  await closePage(p);
});

test('a connect\'s answer that opens below the window\'s edge is scrolled into view; one in view moves nothing', async () => {
  const p = await openPage({
    status: { value: record({ lang: 'en' }) },
    answers: {
      connect_mt5: { value: { error: 'MT5 không trả lời / MT5 did not answer', ok: false } },
      connect_exness: { value: { error: 'Sai key / Bad key', ok: false } },
    },
  });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent === 'Connect');
  await page.fill('#mt5text', 'k'.repeat(40));
  const where = (id) => page.evaluate((i) => {
    const r = document.getElementById(i).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: window.innerHeight, y: window.scrollY };
  }, id);
  // Clicked as a user clicks what is on screen, without the driver scrolling to it first.
  const press = (id) => page.evaluate((i) => document.getElementById(i).click(), id);
  for (const [id, button, result, want] of [
    ['mt5', 'mt5b', 'mt5res', 'MT5 did not answer'],
    ['exness', 'exb', 'exres', 'Bad key'],
  ]) {
    // The Connect button at the window's lower edge, as MT5's stands at 720 x 860: the
    // answer opens below the edge.
    await page.evaluate((b) => {
      window.scrollBy(0, document.getElementById(b).getBoundingClientRect().bottom - window.innerHeight + 2);
    }, button);
    const before = await where(result);
    assert.ok(before.top >= before.height - 10, JSON.stringify(before));
    await press(button);
    await until(page, ([r, w]) => document.getElementById(r).textContent === w, [result, want]);
    const after = await where(result);
    assert.ok(after.y > before.y, `${result} scrolled: ${JSON.stringify([before, after])}`);
    // Within a pixel: layout positions are fractional.
    assert.ok(after.top >= 0 && after.bottom <= after.height + 1, `${result} in view: ${JSON.stringify(after)}`);

    // Asked again with the box in view: the answer comes, nothing moves.
    await press(button);
    await until(page, ([c, b]) => window.__bridge.calls.filter((x) => x.command === c).length === 2 &&
      document.getElementById(b).textContent === 'Connect', ['connect_' + id, button]);
    await until(page, ([r, w]) => document.getElementById(r).textContent === w, [result, want]);
    assert.equal((await where(result)).y, after.y);
  }
  await closePage(p);
});

test('Change key, Close and Remove key', async () => {
  const p = await openPage({
    status: { value: record({ lang: 'en', mt5: src({ markets: 5 }) }) },
    answers: { connect_mt5: { value: { error: 'No MT5 key', ok: false } }, remove: { value: { ok: true } } },
  });
  const { page } = p;
  await until(page, () => document.getElementById('mt5pill').textContent === 'Key saved');
  assert.equal((await snapshot(page)).mt5.form, 'hidden');

  await page.click('#mt5st [data-act=edit]');
  let s = await snapshot(page);
  assert.equal(s.mt5.form, 'shown');
  assert.deepEqual(s.mt5.st.parts, ['dot ok', ...savedButtons('mt5', 'Close')]);
  // The form stays open over refreshes; a failed connect keeps it open with the error.
  await page.fill('#mt5text', 'garbage');
  await page.click('#mt5b');
  await until(page, () => document.getElementById('mt5res').textContent === 'No MT5 key');
  await refreshes(page, 1);
  s = await snapshot(page);
  assert.deepEqual([s.mt5.form, s.mt5.res.text], ['shown', 'No MT5 key']);
  assert.equal(await page.inputValue('#mt5text'), 'garbage');
  // Close hides the form and clears the result box; opening it again shows no old result.
  await page.click('#mt5st [data-act=edit]');
  s = await snapshot(page);
  assert.deepEqual([s.mt5.form, s.mt5.res.text, s.mt5.st.parts[1]], ['hidden', '', 'btn ghost edit/mt5: Change key']);
  await page.click('#mt5st [data-act=edit]');
  assert.deepEqual((await snapshot(page)).mt5.res.text, '');

  // A successful connect from the open form closes it and empties the box.
  await page.evaluate(() => { window.__bridge.answers.connect_mt5 = { value: { markets: 9, ok: true, trade_allowed: false } }; });
  await page.click('#mt5b');
  await until(page, () => document.getElementById('mt5res').textContent === 'Connected · 9 symbols');
  s = await snapshot(page);
  assert.deepEqual([s.mt5.form, s.mt5.res.parts], ['hidden', ['note ok: Connected · 9 symbols']]);
  assert.equal(await page.inputValue('#mt5text'), '');

  // Remove key: the result box is cleared and the form closed; after the program's next
  // status the pill reads Not connected and the form is shown.
  await page.click('#mt5st [data-act=edit]');
  await page.click('#mt5st [data-act=remove]');
  await until(page, () => window.__bridge.calls.some((c) => c.command === 'remove'));
  assert.deepEqual(await callsOf(page, 'remove'), [{ id: 'mt5' }]);
  await refreshes(page, 1);
  s = await snapshot(page);
  assert.deepEqual([s.mt5.form, s.mt5.res.text], ['hidden', '']);
  await page.evaluate(() => { window.__bridge.status.value.mt5 = { saved: false }; });
  await until(page, () => document.getElementById('mt5pill').textContent === 'Not connected');
  s = await snapshot(page);
  assert.deepEqual([s.mt5.form, s.mt5.st.text, s.mt5.res.text], ['shown', '', '']);
  await closePage(p);
});

test('the check box: its command, the program\'s answer, and a refresh never moves it while focused', async () => {
  const p = await openPage({ status: { value: record({ lang: 'en' }) },
                              answers: { autostart: { value: { autostart: false, ok: true } } } });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent === 'Connect');
  // The program refuses to turn it on: the box follows the answer.
  await page.click('#autot');
  await until(page, () => window.__bridge.calls.some((c) => c.command === 'autostart'));
  assert.deepEqual(await callsOf(page, 'autostart'), [{ on: true }]);
  await until(page, () => !document.getElementById('auto').checked);

  // Focused: the record says on, the box stays as it is over refreshes.
  await page.focus('#auto');
  await setStatus(page, record({ lang: 'en', autostart: true }));
  await refreshes(page, 1);
  assert.equal((await snapshot(page)).auto, false);
  // Focus elsewhere: the next refresh ticks it.
  await page.focus('#exacc');
  await until(page, () => document.getElementById('auto').checked);
  // A rejected command leaves the box to the next refresh.
  await page.evaluate(() => { window.__bridge.answers.autostart = { reject: 'no' }; });
  await page.click('#auto');
  await until(page, () => window.__bridge.calls.filter((c) => c.command === 'autostart').length === 2);
  assert.deepEqual((await callsOf(page, 'autostart'))[1], { on: false });
  await page.focus('#exacc');
  await until(page, () => document.getElementById('auto').checked);
  await closePage(p);
});

test('EN and VI: at once, sent to the program, kept over refreshes; the saved language on load', async () => {
  const p = await openPage({ status: { value: record({ mt5: src({ state: 'error', error: 'Hỏng / Broken' }) }) } });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent === 'Kết nối');
  assert.equal((await snapshot(page)).mt5.st.text.startsWith('Hỏng. '), true);

  // No status answer in between: the click alone repaints the whole page.
  await page.evaluate(() => { window.__bridge.status = { never: true }; });
  await refreshes(page, 1);
  await page.click('#len');
  let s = await snapshot(page);
  assert.equal(s.lang, 'en');
  assert.equal(s.title, 'Your broker data for Kestrova Chart');
  assert.equal(s.mt5.st.text, 'Broken. ' + MT5_HINT_EN + 'Change keyRemove key' + REMOVE_EN);
  assert.equal(s.run.text, 'Running · 127.0.0.1:47219 · no chart tab connected yet');
  assert.equal(s.mt5.button, 'Connect');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.lang .on')].map((b) => b.id)), ['len']);
  await until(page, () => window.__bridge.calls.some((c) => c.command === 'set_lang'));
  assert.deepEqual(await callsOf(page, 'set_lang'), [{ lang: 'en' }]);

  // The program answers again, now with the chosen language: English stays.
  await page.evaluate(() => {
    window.__bridge.status = { value: { autostart: false, exness: { saved: false }, lang: 'en', listen_error: null,
      listening: true, mt5: { saved: false }, pages: 1, port: 47219 } };
  });
  await refreshes(page, 2);
  s = await snapshot(page);
  assert.deepEqual([s.lang, s.run.text], ['en', 'Running · 127.0.0.1:47219 · 1 chart tab(s) connected']);

  // Back to Vietnamese through the program's own answer to set_lang.
  await page.click('#lvi');
  await until(page, () => document.documentElement.lang === 'vi');
  await refreshes(page, 2);
  s = await snapshot(page);
  assert.deepEqual([s.lang, s.mt5.pill, s.run.text], ['vi', 'Chưa kết nối', 'Đang chạy · 127.0.0.1:47219 · 1 tab chart đang nối']);
  assert.deepEqual(await callsOf(page, 'set_lang'), [{ lang: 'en' }, { lang: 'vi' }]);
  await closePage(p);

  // A user who chose English sees the page switch as soon as the first answer comes.
  const q = await openPage({ status: { value: record({ lang: 'en' }) } });
  await until(q.page, () => document.getElementById('h1').textContent === 'Your broker data for Kestrova Chart');
  assert.equal((await snapshot(q.page)).lang, 'en');
  await closePage(q);
});

test('buttons send their commands; clicks outside buttons send nothing', async () => {
  const p = await openPage({ status: { value: record() } });
  const { page } = p;
  await until(page, () => document.getElementById('mt5b').textContent !== '');
  for (const q of ['#h1', '#lna', '#m1', '#reads', '#mt5h']) await page.click(q);
  for (const q of ['#chartb', '#mt5help', '#signup', '#exhelp']) await page.click(q);
  await until(page, () => window.__bridge.calls.filter((c) => c.command !== 'status').length === 4);
  assert.deepEqual(await page.evaluate(() => window.__bridge.calls.filter((c) => c.command !== 'status')), [
    { command: 'open_chart', args: {} },
    { command: 'open_link', args: { which: 'mt5_mcp' } },
    { command: 'open_link', args: { which: 'exness_signup' } },
    { command: 'open_link', args: { which: 'exness_keys' } },
  ]);
  assert.deepEqual(await page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'quit')), []);
  await closePage(p);
});

test('bad input: huge and hostile texts stay text, odd records and silent commands never stop the refresh', async () => {
  const huge = 'x'.repeat(1 << 20);
  const hostile = '<img src=x onerror="window.__pwned=1"></script><script>window.__pwned=2</script>';
  const p = await openPage({
    status: { value: record({ lang: 'en', mt5: src({ state: 'error', error: huge }), exness: src({ state: 'error', error: hostile }) }) },
    answers: { connect_mt5: { value: { error: hostile + ' / ' + huge, ok: false } }, connect_exness: { never: true } },
  });
  const { page } = p;
  await until(page, () => document.getElementById('mt5pill').textContent === 'Key saved');
  await refreshes(page, 1);
  let s = await snapshot(page);
  assert.equal(s.mt5.st.text, huge + '. ' + MT5_HINT_EN + 'Change keyRemove key' + REMOVE_EN);
  assert.equal(s.ex.st.text, hostile + '. The bridge keeps trying.' + 'Change keyRemove key' + REMOVE_EN);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img, #exst script, #mt5st script').length), 0);
  // A long unbroken text wraps inside its card.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

  // A failed connect answer with the same texts, shown in English: the huge half.
  await page.click('#mt5st [data-act=edit]');
  await page.fill('#mt5text', 'k');
  await page.click('#mt5b');
  await until(page, (n) => document.getElementById('mt5res').textContent.length === n, huge.length);
  await page.click('#lvi');
  await until(page, (h) => document.getElementById('mt5res').textContent === h, hostile);

  // A connect that never answers: Checking… stays, the refresh goes on.
  await page.click('#ex [data-act=edit]');
  await page.fill('#expk', 'p');
  await page.click('#exb');
  await until(page, () => document.getElementById('exb').textContent === 'Đang kiểm tra…');
  await refreshes(page, 2);
  assert.equal((await snapshot(page)).ex.button, 'Đang kiểm tra… (disabled)');

  // Records with missing or wrongly typed fields, and answers that are no record at all.
  const odd = [
    {},
    { listening: 'yes', port: { a: 1 }, pages: '7', lang: 5, autostart: 'true', mt5: 'saved', exness: [1, 2] },
    { listening: true, port: '<i>p</i>', pages: -3, mt5: { saved: true, state: 7, error: { toString: 1 }, markets: '12' },
      exness: { saved: true, state: 'error', error: ['a', { b: 1 }], markets: null } },
    { listening: true, mt5: { saved: true, state: 'ok', markets: 1e400 }, exness: { saved: 'true' } },
    null, [], 'status', 42, true,
  ];
  for (const value of odd) await setStatus(page, value);
  s = await snapshot(page);
  assert.equal(await page.evaluate(() => document.querySelectorAll('i').length), 0);
  for (const how of [{ reject: 'gone' }, { throw: 'broken' }]) {
    await page.evaluate((h) => { window.__bridge.status = h; }, how);
    await refreshes(page, 2);
  }
  // A good record afterwards renders as usual.
  await setStatus(page, record({ lang: 'en', pages: 2, mt5: src({ markets: 3 }) }));
  s = await snapshot(page);
  assert.equal(s.run.text, 'Running · 127.0.0.1:47219 · 2 chart tab(s) connected');
  assert.equal(s.mt5.st.text, 'Getting data from MT5 · 3 symbols' + 'CloseRemove key' + REMOVE_EN);
  await closePage(p);
});
