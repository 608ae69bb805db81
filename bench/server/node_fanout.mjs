// The same quote fan-out written the way a user would with Node's ws package: one
// event loop, a set of keys per page, and a producer that sends each quote to every page
// subscribed to its key. Driven by fanout_bench over stdin exactly like py_fanout.py:
//   run MODE SECONDS KEYS   (MODE "rate" = 1,000 quotes/s, "sat" = as fast as it goes)
// It prints "port N" once listening and "done QUOTES" after each run.
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';

const pages = new Map(); // ws -> Set of keys

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('connection', (ws) => {
  const subs = new Set();
  pages.set(ws, subs);
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let req;
    try {
      req = JSON.parse(data.toString('utf8'));
    } catch {
      ws.send(JSON.stringify({ error: 'bad json', ok: false }));
      return;
    }
    if (req && req.op === 'sub') subs.add(req.key);
    ws.send(JSON.stringify({ id: req?.id ?? null, ok: true }));
  });
  ws.on('close', () => pages.delete(ws));
  ws.on('error', () => pages.delete(ws));
});

const nowNs = () => process.hrtime.bigint();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const yieldToIo = () => new Promise((resolve) => setImmediate(resolve));

function sendQuote(key) {
  const text = JSON.stringify({ ask: 1.25, bid: 1.2, ev: 'q', key, t: Number(nowNs()) });
  for (const [ws, subs] of pages) if (subs.has(key)) ws.send(text);
}

// Waits while any page has more than this much written but not yet taken by its socket.
const HIGH_WATER = 1 << 20;
async function backpressure() {
  for (;;) {
    let high = false;
    for (const ws of pages.keys()) if (ws.bufferedAmount > HIGH_WATER) high = true;
    if (!high) return;
    await yieldToIo();
  }
}

async function produce(mode, seconds, keys) {
  const names = Array.from({ length: keys }, (_, i) => `MT5:K${i}`);
  const start = nowNs();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let sent = 0;
  if (mode === 'rate') {
    // One quote per millisecond since the start; a late timer sends what is due.
    for (;;) {
      const now = nowNs();
      if (now >= end) break;
      const due = Number((now - start) / 1_000_000n) + 1;
      while (sent < due) sendQuote(names[sent++ % keys]);
      const nextAt = start + BigInt(sent) * 1_000_000n;
      await sleep(Math.max(0, Number(nextAt - nowNs()) / 1e6));
    }
  } else {
    while (nowNs() < end) {
      for (let i = 0; i < 64; ++i) sendQuote(names[sent++ % keys]);
      await backpressure();
      await yieldToIo();
    }
  }
  return sent;
}

wss.on('listening', () => {
  process.stdout.write(`port ${wss.address().port}\n`);
  const lines = createInterface({ input: process.stdin });
  let busy = Promise.resolve();
  lines.on('line', (line) => {
    const parts = line.split(/\s+/);
    if (parts[0] !== 'run') return;
    busy = busy.then(async () => {
      const sent = await produce(parts[1], Number(parts[2]), Number(parts[3]));
      process.stdout.write(`done ${sent}\n`);
    });
  });
  lines.on('close', () => process.exit(0));
});
