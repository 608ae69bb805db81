// The page protocol through a real WebSocket client (ws).
import test from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startHarness, inbox, waitFor, CHART_ORIGIN } from './harness.mjs';

const h = await startHarness(process.argv[2]);
test.after(() => h.stop());

async function openPage() {
  const ws = new WebSocket(`ws://127.0.0.1:${h.port}/v1?t=${h.token}`, { origin: CHART_ORIGIN });
  const box = inbox(ws);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return {
    ws,
    next: (ms) => box.next(ms),
    async ask(obj) {
      ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
      return box.next();
    },
  };
}

const pages = async () => Number(await h.command('pages'));

test('requests and replies', async () => {
  const p = await openPage();
  const cases = [
    ['not json', '{"error":"bad json","ok":false}'],
    [{ op: 'ping', id: 7 }, '{"error":"unknown op","id":7,"ok":false}'],
    [{ id: 'a' }, '{"error":"unknown op","id":"a","ok":false}'],
    ['[1,2]', '{"error":"unknown op","id":null,"ok":false}'],
    [
      { op: 'hello' },
      '{"id":null,"ok":true,"sources":[' +
        '{"id":"mt5","name":"MT5","state":"ok","tfs":[60,300,900,1800,3600,14400,86400]},' +
        '{"id":"exness","name":"Exness","state":"connecting","tfs":[60,300,900,1800,3600,14400,86400]}],' +
        '"version":"0.1.0"}',
    ],
    [
      { op: 'markets', id: 2 },
      '{"id":2,"markets":[{"id":"EURUSD","key":"MT5:EURUSD","src":"mt5","symbol":"EURUSD"},' +
        '{"id":"XAUUSD","key":"MT5:XAUUSD","src":"mt5","symbol":"XAUUSD"}],"ok":true}',
    ],
    [{ op: 'sub', id: 3, key: 'mt5:EURUSD' }, '{"error":"unknown market","id":3,"ok":false}'],
    [{ op: 'sub', id: 4, key: 'EXNESS:BTCUSD' }, '{"error":"unknown market","id":4,"ok":false}'],
    [{ op: 'sub', id: 5, key: '' }, '{"error":"unknown market","id":5,"ok":false}'],
    [{ op: 'unsub', id: 6, key: 'MT5:XAUUSD' }, '{"id":6,"ok":true}'],
    [
      { op: 'klines', id: 7, key: 'MT5:EURUSD' },
      '{"error":"khung thời gian không hợp lệ / invalid timeframe","id":7,"ok":false}',
    ],
    [
      '{"op":"klines","id":8,"key":"MT5:EURUSD","tf":60.0}',
      '{"error":"khung thời gian không hợp lệ / invalid timeframe","id":8,"ok":false}',
    ],
    [
      '{"op":"klines","id":9,"key":"MT5:EURUSD","tf":4294967356,"end":-1,"n":1}',
      '{"bars":[{"c":1.5,"h":2,"l":0.5,"o":1,"t":-1,"v":10}],"id":9,"ok":true}',
    ],
  ];
  for (const [req, want] of cases) assert.equal(await p.ask(req), want, JSON.stringify(req));
  p.ws.binarySend = true;
  p.ws.send(Buffer.from([1, 2, 3]), { binary: true });
  assert.equal(await p.ask({ op: 'x', id: 1 }), '{"error":"unknown op","id":1,"ok":false}');
  p.ws.close();
});

test('sub, pushes in order, unsub, leave', async () => {
  const a = await openPage();
  const b = await openPage();
  assert.equal(await a.ask({ op: 'sub', id: 1, key: 'MT5:EURUSD' }), '{"id":1,"ok":true}');
  assert.equal(await a.ask({ op: 'sub', id: 2, key: 'MT5:EURUSD' }), '{"id":2,"ok":true}');
  assert.equal(await b.ask({ op: 'sub', id: 1, key: 'MT5:EURUSD' }), '{"id":1,"ok":true}');
  assert.equal(await b.ask({ op: 'sub', id: 2, key: 'MT5:XAUUSD' }), '{"id":2,"ok":true}');
  assert.equal(await h.command('keys'), 'MT5:EURUSD MT5:XAUUSD');

  // Each page gets its pushes in the order of the broadcasts, so the push that comes next
  // shows that nothing came between.
  await h.command('quote MT5:EURUSD nan 1.25 -5');
  await h.command('quote MT5:XAUUSD 2000.5 2001 7');
  await h.command('quote MT5:EURUSD 1.2 1.3 1700000000000');
  const first = '{"ask":1.25,"bid":null,"ev":"q","key":"MT5:EURUSD","t":-5}';
  const third = '{"ask":1.3,"bid":1.2,"ev":"q","key":"MT5:EURUSD","t":1700000000000}';
  assert.equal(await a.next(), first);
  assert.equal(await a.next(), third);
  assert.equal(await b.next(), first);
  assert.equal(await b.next(), '{"ask":2001,"bid":2000.5,"ev":"q","key":"MT5:XAUUSD","t":7}');
  assert.equal(await b.next(), third);

  assert.equal(await a.ask({ op: 'unsub', id: 3, key: 'MT5:EURUSD' }), '{"id":3,"ok":true}');
  assert.equal(await a.ask({ op: 'sub', id: 4, key: 'MT5:XAUUSD' }), '{"id":4,"ok":true}');
  await h.command('quote MT5:EURUSD 1 1 1');
  await h.command('quote MT5:XAUUSD 2 2 2');
  assert.equal(await b.next(), '{"ask":1,"bid":1,"ev":"q","key":"MT5:EURUSD","t":1}');
  assert.equal(await b.next(), '{"ask":2,"bid":2,"ev":"q","key":"MT5:XAUUSD","t":2}');
  assert.equal(await a.next(), '{"ask":2,"bid":2,"ev":"q","key":"MT5:XAUUSD","t":2}');

  assert.equal(await pages(), 2);
  a.ws.close();
  assert.ok(await waitFor(async () => (await pages()) === 1));
  b.ws.terminate(); // a broken connection, no Close frame
  assert.ok(await waitFor(async () => (await pages()) === 0));
});
