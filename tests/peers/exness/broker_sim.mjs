// A stand-in for the broker's API for the tests: HTTPS REST and the WSS tick stream on
// loopback, behind a certificate authority made for this run with the openssl command.
// Every request's Ed25519 signature is checked with the account's public key.
//
// Usage: node broker_sim.mjs <work dir> <domain> <seed hex>
// Prints one JSON line when ready; then reads JSON commands on stdin, one a line, and
// answers each with one JSON line on stdout.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';

const [dir, domain, seedHex] = process.argv.slice(2);
const EMPTY_BODY_HASH = '47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU';
const TF = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400 };

// The public key, derived here from the seed with Node's own Ed25519.
const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seedHex, 'hex')]);
const publicKey = crypto.createPublicKey(crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' }));

// ---- certificates
function openssl(...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}
function makeCa(name) {
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', `/CN=${name}`, '-keyout', `${name}.key`, '-out', `${name}.pem`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
}
function makeLeaf(name, ca, dnsNames) {
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', `/CN=${dnsNames[0]}`,
    '-keyout', `${name}.key`, '-out', `${name}.csr`);
  fs.writeFileSync(path.join(dir, `${name}.ext`),
    `subjectAltName=${dnsNames.map((d) => `DNS:${d}`).join(',')}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`, '-CAcreateserial',
    '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.pem`);
  return { key: fs.readFileSync(path.join(dir, `${name}.key`)), cert: fs.readFileSync(path.join(dir, `${name}.pem`)) };
}
makeCa('test-ca');
makeCa('rogue-ca');
const goodCert = makeLeaf('broker', 'test-ca', [domain, `*.${domain}`]);
const otherHostCert = makeLeaf('other-host', 'test-ca', ['other.example']);
const rogueCert = makeLeaf('rogue', 'rogue-ca', [domain, `*.${domain}`]);

// ---- state the tests steer
const state = {
  accessPoint: `https://trade.${domain}`,
  accessPointReply: null,     // a whole JSON value in place of {"access_point": ...}
  instruments: ['EURUSD', 'XAUUSD#', 'BTCUSD'],
  instrumentsReply: null,
  candleStart: 0,             // no bar opens before this time (ms)
  candleEnd: null,            // nor at or after this one (null: now)
  minGapMs: 650,              // two requests of one client closer than this get 429
  replies: [],                // queued {status, body} answers to the next REST requests
  wsProtocol: 'echo',         // 'echo' | 'none' | 'other'
  wsRedirects: 0,             // redirect this many upgrade requests before accepting
  wsRedirectTo: null,         // "host:port" of the redirects (null: hop<n>.<domain> here)
  wsSilentUpgrade: false,     // never answer an upgrade request
  tickIntervalMs: 0,          // >0: stream ticks on subscribed instruments at this pace
  tickBurst: 0,               // instruments per firing, taken in turn (0: all of them)
  answerSubscribe: true,
  pingText: null,             // {connection, ping, text}: sent when that connection's ping of that number comes
};
const log = [];               // REST requests
const upgrades = [];          // upgrade requests
const connections = [];       // accepted WebSocket connections
const lastArrival = new Map();
let tickCounter = 0;

function checkSignature(req) {
  const h = req.headers;
  const need = ['exn-api-key', 'exn-idempotency-key', 'exn-timestamp', 'exn-sign-version', 'exn-data', 'exn-sign'];
  for (const n of need) if (h[n] === undefined) return `missing ${n}`;
  const payloadBytes = Buffer.from(h['exn-data'], 'base64url');
  let payload;
  try { payload = JSON.parse(payloadBytes.toString('utf8')); } catch { return 'payload not JSON'; }
  const keys = Object.keys(payload).join(',');
  if (keys !== 'api_key,idempotency_key,timestamp,sign_version,method,path,body_hash') return `payload keys ${keys}`;
  if (payload.api_key !== h['exn-api-key']) return 'api_key differs';
  if (payload.idempotency_key !== '' || h['exn-idempotency-key'] !== '') return 'idempotency key not empty';
  if (String(payload.timestamp) !== h['exn-timestamp']) return 'timestamp differs';
  if (payload.sign_version !== 1 || h['exn-sign-version'] !== '1') return 'sign version';
  if (payload.method !== 'GET') return 'method';
  if (payload.path !== req.url) return `path differs: ${payload.path} vs ${req.url}`;
  if (payload.body_hash !== EMPTY_BODY_HASH) return 'body hash';
  const sig = Buffer.from(h['exn-sign'], 'base64url');
  if (sig.length !== 64 || !crypto.verify(null, payloadBytes, publicKey, sig)) return 'bad signature';
  return null;
}

function send(res, status, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(body);
}

function candles(url) {
  const q = url.searchParams;
  const tf = TF[q.get('timeframe')];
  const from = Date.parse(q.get('from'));
  const count = Number(q.get('count'));
  const end = state.candleEnd ?? Date.now();
  const items = [];
  if (!tf || Number.isNaN(from)) return { candles: items };
  const step = tf * 1000;
  let t = Math.max(Math.ceil(from / step) * step, Math.ceil(state.candleStart / step) * step);
  for (; t < end && items.length < count; t += step) {
    const p = 1 + (t / step % 1000) / 10000;
    items.push({ time: new Date(t).toISOString(), bid: { open: p, high: p + 0.001, low: p - 0.001, close: p + 0.0005 }, volume: 10 });
  }
  return { candles: items };
}

function onRequest(server) {
  return (req, res) => {
    const now = performance.now();
    const url = new URL(req.url, `https://${req.headers.host}`);
    const entry = { server, host: req.headers.host, path: req.url, at: now, accept: req.headers.accept,
      timestamp: req.headers['exn-timestamp'], sign: req.headers['exn-sign'] };
    log.push(entry);
    const bad = checkSignature(req);
    if (bad) { entry.status = 401; entry.reason = bad; return send(res, 401, { error: bad }); }
    const apiKey = req.headers['exn-api-key'];
    const last = lastArrival.get(apiKey);
    lastArrival.set(apiKey, now);
    if (last !== undefined && now - last < state.minGapMs) {
      entry.status = 429; entry.gap = now - last;
      return send(res, 429, { error: 'too many requests' });
    }
    if (state.replies.length > 0) {
      const r = state.replies.shift();
      entry.status = r.status;
      res.writeHead(r.status, r.headers ?? { 'content-type': 'application/json' });
      return res.end(r.bodyHex !== undefined ? Buffer.from(r.bodyHex, 'hex') : (r.body ?? ''));
    }
    entry.status = 200;
    const p = url.pathname;
    if (p === '/v1/trading/access-point') {
      return send(res, 200, state.accessPointReply ?? { access_point: state.accessPoint });
    }
    if (/^\/v1\/configuration\/accounts\/[^/]*\/instruments$/.test(p)) {
      return send(res, 200, state.instrumentsReply ?? { instruments: state.instruments });
    }
    if (/^\/v1\/market-data\/accounts\/[^/]*\/candles$/.test(p)) {
      entry.query = Object.fromEntries(url.searchParams);
      return send(res, 200, candles(url));
    }
    entry.status = 404;
    send(res, 404, { error: 'not found' });
  };
}

function makeServer(name, cert) {
  const server = https.createServer({ key: cert.key, cert: cert.cert }, onRequest(name));
  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => {
      if (state.wsProtocol === 'none') return false;
      if (state.wsProtocol === 'other') return 'other-protocol';
      return protocols.has('exness-ws-protocol') ? 'exness-ws-protocol' : false;
    },
  });
  server.on('upgrade', (req, socket, head) => {
    const u = { at: performance.now(), server: name, host: req.headers.host, path: req.url, protocol: req.headers['sec-websocket-protocol'],
      apiKey: req.headers['exn-api-key'], data: req.headers['exn-data'], sign: req.headers['exn-sign'] };
    upgrades.push(u);
    const bad = checkSignature(req);
    if (bad) {
      u.rejected = bad;
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (state.wsSilentUpgrade) { u.held = true; return; }
    if (state.wsRedirects > 0) {
      state.wsRedirects -= 1;
      const host = state.wsRedirectTo ?? `hop${upgrades.length}.${domain}:${server.address().port}`;
      socket.end(`HTTP/1.1 302 Found\r\nLocation: wss://${host}${req.url}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => accept(ws, req, name));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function accept(ws, req, server) {
  const c = { id: connections.length, server, path: req.url, protocol: ws.protocol, subscribes: [], closed: null, pings: 0, ws };
  connections.push(c);
  ws.on('ping', () => {
    c.pings += 1;
    const p = state.pingText;
    if (p && p.connection === c.id && p.ping === c.pings) ws.send(p.text, { binary: false });
  });
  ws.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    let m = null;
    try { m = JSON.parse(text); } catch { /* recorded as text */ }
    c.subscribes.push({ at: performance.now(), text, message: m, binary: isBinary });
    if (state.answerSubscribe && m && m.id) ws.send(JSON.stringify({ id: m.id, status: 'ok' }));
  });
  ws.on('close', (code) => { c.closed = { code, at: performance.now() }; clearInterval(c.timer); });
  if (state.tickIntervalMs > 0) {
    c.timer = setInterval(() => streamTicks(c), state.tickIntervalMs);
  }
}

function subscribed(c) {
  const names = [];
  for (const s of c.subscribes) if (s.message?.subscribe?.instruments) names.push(...s.message.subscribe.instruments);
  return names;
}

function streamTicks(c, all = false) {
  if (c.ws.readyState !== 1) return;
  let names = subscribed(c);
  if (!all && state.tickBurst > 0 && names.length > 0) {
    const picked = [];
    for (let i = 0; i < Math.min(state.tickBurst, names.length); i += 1) {
      c.rr = ((c.rr ?? -1) + 1) % names.length;
      picked.push(names[c.rr]);
    }
    names = picked;
  }
  for (const instrument of names) {
    tickCounter += 1;
    const bid = 1 + (tickCounter % 1000) / 10000;
    c.ws.send(JSON.stringify({ instrument, bid, ask: bid + 0.0002, timestamp: new Date().toISOString(), sent: Date.now() }));
  }
}

// `count` ticks of one instrument back to back (the bid of the i-th is i, from 1), kept
// ahead of the reader: up to 1 MB waits in the socket, and every 500 ticks the event
// loop gets a turn to pass them on. The first 500 go out in one piece, so that the
// reader meets a burst under way rather than its first tick alone. `burst.written`
// counts the ticks handed to the socket so far.
function writeBurst(c, instrument, count) {
  const burst = { count, written: 0, firstAt: null, lastAt: null };
  c.burst = burst;
  const socket = c.ws._socket;
  const more = () => {
    for (let n = 0; n < 500 && burst.written < count && c.ws.readyState === 1; n += 1) {
      if (c.ws.bufferedAmount >= 1 << 20) return socket.once('drain', more);
      const bid = burst.written + 1;
      c.ws.send(JSON.stringify({ instrument, bid, ask: bid, timestamp: new Date().toISOString() }));
      burst.written = bid;
      if (bid === 1) burst.firstAt = Date.now();
      if (bid === count) burst.lastAt = Date.now();
    }
    if (burst.written < count && c.ws.readyState === 1) setImmediate(more);
  };
  socket.cork();
  more();
  socket.uncork();
}

function open() { return connections.filter((c) => c.ws.readyState === 1 && !c.held); }

function command(cmd) {
  switch (cmd.cmd) {
    case 'set': Object.assign(state, cmd.state); return { ok: true };
    case 'reply': state.replies.push(...cmd.replies); return { ok: true };
    case 'log': return { log };
    // A fresh start: the rate limit forgets the requests before it too.
    case 'clear': log.length = 0; upgrades.length = 0; lastArrival.clear(); return { ok: true };
    case 'upgrades': return { upgrades };
    case 'connections':
      return { connections: connections.map(({ ws, timer, ...rest }) => ({ ...rest, open: ws.readyState === 1 && !rest.held })) };
    case 'frames':  // raw text frames to every open connection; "hex" frames are sent as bytes
      for (const c of open()) {
        for (const f of cmd.frames) {
          if (f.hex !== undefined) c.ws.send(Buffer.from(f.hex, 'hex'), { binary: f.binary === true });
          else c.ws.send(f.text, { binary: false });
        }
      }
      return { ok: true, sent: open().length };
    case 'ticks':  // one tick on every subscribed instrument of every open connection
      for (const c of open()) streamTicks(c, true);
      return { ok: true };
    case 'burst':  // {instrument, count}: writeBurst on every open connection; answers at once
      for (const c of open()) writeBurst(c, cmd.instrument, cmd.count);
      return { ok: true };
    case 'close': for (const c of open()) c.ws.close(); return { ok: true };
    case 'drop': for (const c of open()) c.ws.terminate(); return { ok: true };
    case 'closeHold':  // a Close frame, then the TCP connection stays open and nothing more is read or sent
      for (const c of open()) {
        const socket = c.ws._socket;
        socket.removeAllListeners('data');
        socket.pause();
        socket.write(Buffer.from([0x88, 0x00]));
        c.held = true;
      }
      return { ok: true };
    default: return { error: `unknown command ${cmd.cmd}` };
  }
}

const main = await makeServer('main', goodCert);
const otherHost = await makeServer('other-host', otherHostCert);
const rogue = await makeServer('rogue', rogueCert);
process.stdout.write(JSON.stringify({
  ready: true, port: main.address().port, other_host_port: otherHost.address().port,
  rogue_port: rogue.address().port, ca: path.join(dir, 'test-ca.pem'),
}) + '\n');

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let reply;
  try { reply = command(JSON.parse(line)); } catch (e) { reply = { error: String(e) }; }
  process.stdout.write(JSON.stringify(reply) + '\n');
});
rl.on('close', () => process.exit(0));
