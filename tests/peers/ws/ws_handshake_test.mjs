// The handshake checks seen by a real WebSocket client (ws) and by raw TCP.
import test from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startHarness, rawExchange, CHART_ORIGIN, PATIENCE_MS } from './harness.mjs';

const EXTRA = 'http://127.0.0.1:8123';
const h = await startHarness(process.argv[2], { KR_BRIDGE_EXTRA_ORIGIN: EXTRA });
test.after(() => h.stop());

// Opens with ws; resolves to the status (101 or the refusal's) with headers and body.
function tryOpen({ path, origin, host }) {
  return new Promise((resolve) => {
    const opts = {};
    if (origin !== undefined) opts.origin = origin;
    if (host !== undefined) opts.headers = { Host: host };
    const ws = new WebSocket(`ws://127.0.0.1:${h.port}${path}`, opts);
    ws.on('upgrade', (res) => {
      const names = Object.keys(res.headers).sort();
      ws.on('open', () => {
        ws.close();
        resolve({ status: 101, names });
      });
    });
    ws.on('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, rawHeaders: res.rawHeaders, body }));
    });
    ws.on('error', () => {});
  });
}

test('handshake matrix', async () => {
  const t = h.token;
  const hostOk = `127.0.0.1:${h.port}`;
  const cases = [
    { name: 'chart origin', path: `/v1?t=${t}`, origin: CHART_ORIGIN, want: 101 },
    { name: 'extra origin', path: `/v1/x?t=${t}`, origin: EXTRA, want: 101 },
    { name: 'localhost host', path: `/v1?t=${t}`, origin: CHART_ORIGIN, host: `localhost:${h.port}`, want: 101 },
    { name: 'other param first', path: `/v1?a=b&t=${t}`, origin: CHART_ORIGIN, want: 101 },
    { name: 'root path', path: `/?t=${t}`, origin: CHART_ORIGIN, want: 404 },
    { name: 'upper V', path: `/V1?t=${t}`, origin: CHART_ORIGIN, want: 404 },
    { name: 'v2', path: `/v2?t=${t}`, origin: CHART_ORIGIN, want: 404 },
    { name: 'v1 further on', path: `/a/v1?t=${t}`, origin: CHART_ORIGIN, want: 404 },
    { name: 'upper-case host', path: `/v1?t=${t}`, origin: CHART_ORIGIN, host: `LOCALHOST:${h.port}`, want: 403 },
    { name: 'host without port', path: `/v1?t=${t}`, origin: CHART_ORIGIN, host: 'localhost', want: 403 },
    { name: 'leading zero', path: `/v1?t=${t}`, origin: CHART_ORIGIN, host: `127.0.0.1:0${h.port}`, want: 403 },
    { name: 'ipv6 host', path: `/v1?t=${t}`, origin: CHART_ORIGIN, host: `[::1]:${h.port}`, want: 403 },
    { name: 'no origin', path: `/v1?t=${t}`, want: 403 },
    { name: 'origin slash', path: `/v1?t=${t}`, origin: CHART_ORIGIN + '/', want: 403 },
    { name: 'origin upper', path: `/v1?t=${t}`, origin: CHART_ORIGIN.toUpperCase(), want: 403 },
    { name: 'other origin', path: `/v1?t=${t}`, origin: 'http://127.0.0.1:8124', want: 403 },
    { name: 'no query', path: '/v1', origin: CHART_ORIGIN, want: 403 },
    { name: 'first t= decides', path: `/v1?t=x&t=${t}`, origin: CHART_ORIGIN, want: 403 },
    { name: 'upper T', path: `/v1?T=${t}`, origin: CHART_ORIGIN, want: 403 },
    { name: 'shorter', path: `/v1?t=${t.slice(1)}`, origin: CHART_ORIGIN, want: 403 },
    { name: 'longer', path: `/v1?t=${t}0`, origin: CHART_ORIGIN, want: 403 },
    { name: 'last byte', path: `/v1?t=${t.slice(0, -1)}x`, origin: CHART_ORIGIN, want: 403 },
  ];
  for (const c of cases) {
    const got = await tryOpen(c);
    assert.equal(got.status, c.want, c.name);
    if (c.want === 101) {
      assert.deepEqual(got.names, ['connection', 'sec-websocket-accept', 'upgrade'], c.name);
    } else {
      assert.deepEqual(got.rawHeaders, [], c.name);
      assert.equal(got.body, 'forbidden', c.name);
    }
  }
  void hostOk;
});

test('raw bytes: refusal, missing Host, plain GET', async () => {
  const upgrade = (target, host) =>
    `GET ${target} HTTP/1.1\r\n` +
    (host === null ? '' : `Host: ${host ?? `127.0.0.1:${h.port}`}\r\n`) +
    'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    `Sec-WebSocket-Version: 13\r\nOrigin: ${CHART_ORIGIN}\r\n\r\n`;
  let r = await rawExchange(h.port, upgrade(`/v1?t=${h.token}`, null));
  assert.deepEqual(r, { data: 'HTTP/1.1 403 Forbidden\r\n\r\nforbidden', closed: true });
  r = await rawExchange(h.port, upgrade('/nope'));
  assert.deepEqual(r, { data: 'HTTP/1.1 404 Not Found\r\n\r\nforbidden', closed: true });
  r = await rawExchange(h.port, `GET /v1?t=${h.token} HTTP/1.1\r\nHost: 127.0.0.1:${h.port}\r\n\r\n`);
  assert.deepEqual(r, { data: '', closed: true });
  r = await rawExchange(h.port, upgrade(`/v1?t=${h.token}`), PATIENCE_MS, '\r\n\r\n');
  assert.equal(
    r.data,
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n' +
      'Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n',
  );
});
