// A real browser page: served on 127.0.0.1, its origin configured as the extra origin,
// it connects, says hello, subscribes and receives pushes.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startHarness, waitFor } from './harness.mjs';

const PAGE = `<!doctype html><meta charset="utf-8"><title>chart</title><script>
window.messages = [];
window.openBridge = (url) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url);
  window.bridge = ws;
  ws.onmessage = (e) => window.messages.push(e.data);
  ws.onopen = () => resolve('open');
  ws.onerror = () => reject(new Error('error'));
});
</script>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(PAGE);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const pageOrigin = `http://127.0.0.1:${server.address().port}`;
const h = await startHarness(process.argv[2], { KR_BRIDGE_EXTRA_ORIGIN: pageOrigin });
const profile = mkdtempSync(join(tmpdir(), 'kr-chromium-'));
let context;

test.after(async () => {
  if (context) await context.close();
  h.stop();
  server.close();
  rmSync(profile, { recursive: true, force: true });
});

test('browser page says hello, subscribes and receives pushes', async () => {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(pageOrigin + '/');
  const url = `ws://127.0.0.1:${h.port}/v1?t=${h.token}`;
  assert.equal(await page.evaluate((u) => window.openBridge(u), url), 'open');

  const messages = () => page.evaluate(() => window.messages.slice());
  const send = (obj) => page.evaluate((t) => window.bridge.send(t), JSON.stringify(obj));

  await send({ op: 'hello', id: 1 });
  await send({ op: 'sub', id: 2, key: 'MT5:EURUSD' });
  assert.ok(await waitFor(async () => (await messages()).length === 2));
  const [hello, sub] = await messages();
  assert.equal(JSON.parse(hello).version, '0.1.0');
  assert.deepEqual(JSON.parse(hello).sources.map((s) => s.id), ['mt5', 'exness']);
  assert.equal(sub, '{"id":2,"ok":true}');

  await h.command('quote MT5:EURUSD 1.1 1.2 1');
  await h.command('quote MT5:XAUUSD 5 6 2');
  await h.command('quote MT5:EURUSD 1.3 1.4 3');
  assert.ok(await waitFor(async () => (await messages()).length === 4));
  assert.deepEqual((await messages()).slice(2), [
    '{"ask":1.2,"bid":1.1,"ev":"q","key":"MT5:EURUSD","t":1}',
    '{"ask":1.4,"bid":1.3,"ev":"q","key":"MT5:EURUSD","t":3}',
  ]);

  // Another origin is refused: the browser sees the socket fail.
  const other = await context.newPage();
  await other.goto('about:blank');
  const refused = await other.evaluate(
    (u) => new Promise((resolve) => {
      const ws = new WebSocket(u);
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('refused');
    }),
    url,
  );
  assert.equal(refused, 'refused');

  await page.evaluate(() => window.bridge.close());
  assert.ok(await waitFor(async () => (await h.command('pages')) === '0'));
});
