// A simulated MetaTrader 5 terminal: its MCP server on 127.0.0.1, built on the official
// MCP SDK with the Streamable HTTP transport and stateful sessions.
//
//   node terminal.mjs --key KEY [--mode json|sse] [--offset-min 120] [--trade true|false|none]
//                     [--port N]
//
// Listens on port N (default: a free one) and prints {"port": N} on the first line of
// stdout once listening. Control commands come as
// JSON lines on stdin, each answered by one JSON line on stdout:
//   {"cmd":"stats"}                      tool calls, arguments and POST counts
//   {"cmd":"reset"}                      forget the counts
//   {"cmd":"set", ...}                   offset_min, trade, omit_open_bar, frozen, bars_depth_days
//   {"cmd":"quote","symbol":S,"bid":B,"ask":A}   fix one symbol's price
//   {"cmd":"drop_sessions"}              forget every session (the next call gets 404)
// The process ends when stdin closes.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import readline from 'node:readline';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
  isInitializeRequest,
} from '@modelcontextprotocol/sdk/types.js';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, cur, i, all) => {
    if (cur.startsWith('--')) acc.push([cur.slice(2), all[i + 1]]);
    return acc;
  }, []),
);

const state = {
  key: args.key ?? 'test-key-0123456789abcdef',
  mode: args.mode ?? 'json',
  offsetMin: Number(args['offset-min'] ?? 120),
  trade: args.trade === 'false' ? false : args.trade === 'none' ? undefined : true,
  omitOpenBar: false,
  frozen: false,
  barsDepthDays: 3650,
  fixed: new Map(),
};
const stats = { posts: 0, initialize: 0, calls: {}, args: [] };

// Some dozens of Market Watch symbols: FX, metals, indices, energy, crypto.
const SYMBOLS = [
  ['EURUSD', 1.0852, 5], ['GBPUSD', 1.2671, 5], ['USDJPY', 149.82, 3], ['USDCHF', 0.8813, 5],
  ['AUDUSD', 0.6541, 5], ['USDCAD', 1.3552, 5], ['NZDUSD', 0.6102, 5], ['EURGBP', 0.8564, 5],
  ['EURJPY', 162.55, 3], ['GBPJPY', 189.81, 3], ['EURCHF', 0.9561, 5], ['AUDJPY', 98.01, 3],
  ['EURAUD', 1.6592, 5], ['EURCAD', 1.4706, 5], ['GBPCHF', 1.1167, 5], ['CADJPY', 110.55, 3],
  ['CHFJPY', 170.01, 3], ['NZDJPY', 91.42, 3], ['AUDCAD', 0.8864, 5], ['AUDNZD', 1.0719, 5],
  ['EURNZD', 1.7783, 5], ['GBPAUD', 1.9371, 5], ['GBPCAD', 1.7172, 5], ['USDSGD', 1.3431, 5],
  ['USDNOK', 10.612, 4], ['USDSEK', 10.398, 4], ['USDMXN', 17.061, 4], ['USDZAR', 18.912, 4],
  ['XAUUSD', 2152.35, 2], ['XAGUSD', 24.152, 3], ['XPTUSD', 912.4, 2], ['US30.cash', 38905.1, 1],
  ['US500.cash', 5122.4, 1], ['USTEC.cash', 18102.3, 1], ['DE40.cash', 17701.2, 1],
  ['UK100.cash', 7681.5, 1], ['JP225.cash', 39801.0, 0], ['USOIL', 78.42, 2], ['UKOIL', 82.71, 2],
  ['BTCUSD', 66812.5, 2], ['ETHUSD', 3512.25, 2], ['XRPUSD', 0.6123, 4], ['EURUSD#', 1.0853, 5],
  ['USDHKD', 7.8231, 5], ['USDTRY', 32.051, 4], ['USDPLN', 3.9512, 5], ['EURPLN', 4.2871, 5],
  ['EURNOK', 11.512, 4], ['EURSEK', 11.281, 4], ['GBPNZD', 2.0761, 5], ['NZDCAD', 0.8271, 5],
  ['NZDCHF', 0.5381, 5], ['CADCHF', 0.6503, 5], ['AUDCHF', 0.5767, 5], ['XAUEUR', 1983.4, 2],
  ['XPDUSD', 1021.5, 2], ['NATGAS', 1.812, 3], ['LTCUSD', 92.41, 2], ['SOLUSD', 182.35, 2],
  ['AUS200.cash', 7712.4, 1], ['FRA40.cash', 8012.6, 1], ['HK50.cash', 16512.0, 1],
  ['STOXX50.cash', 4961.2, 1],
  ['GER40/EUR', 17700.0, 1],  // a name the bridge's symbol rule refuses
];
const INFO = new Map(SYMBOLS.map(([s, base, digits], i) => [s, { base, digits, phase: i }]));

const PERIODS = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400 };

const pad = (n, w = 2) => String(n).padStart(w, '0');
function serverText(ms, sep = 'T') {
  const d = new Date(ms);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}${sep}` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}
function parseServerText(text) {
  const m = /^(\d{4})[-.](\d{2})[-.](\d{2})[T ](\d{2}):(\d{2}):(\d{2})/.exec(String(text ?? ''));
  if (!m) return undefined;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}
const offsetMs = () => state.offsetMin * 60000;
const serverNow = () => Date.now() + offsetMs();
const round = (v, digits) => Number(v.toFixed(digits));

// A smooth, deterministic price path per symbol in server time.
function priceAt(info, ms) {
  const x = ms / 1000;
  return info.base * (1 + 0.004 * Math.sin(x / 3600 + info.phase) + 0.001 * Math.sin(x / 97 + info.phase * 2));
}

function quoteOf(symbol) {
  const info = INFO.get(symbol);
  const fixed = state.fixed.get(symbol);
  const now = serverNow();
  if (fixed) return { symbol, bid: fixed.bid, ask: fixed.ask, update_time: serverText(fixed.at) };
  // Prices move every 250 ms unless frozen.
  const at = state.frozen ? 0 : Math.floor(now / 250) * 250;
  const mid = priceAt(info, at);
  const spread = info.base * 0.00008;
  return {
    symbol,
    bid: round(mid - spread / 2, info.digits),
    ask: round(mid + spread / 2, info.digits),
    update_time: serverText(state.frozen ? now : at),
    digits: info.digits,
    spread: Math.round(spread * 10 ** info.digits),
    visible: true,
  };
}

function history({ symbol, period, datetime_from, datetime_to, limit }) {
  const info = INFO.get(symbol);
  if (!info) throw new Error(`unknown symbol ${symbol}`);
  const step = PERIODS[period];
  if (!step) throw new Error(`unknown period ${period}`);
  const stepMs = step * 1000;
  const now = serverNow();
  const from = parseServerText(datetime_from);
  const to = parseServerText(datetime_to);
  if (from === undefined || to === undefined) throw new Error('bad datetime');
  const earliest = Math.floor((now - state.barsDepthDays * 86400000) / stepMs) * stepMs;
  const openBar = Math.floor(now / stepMs) * stepMs;
  const last = state.omitOpenBar && step > 60 ? openBar - stepMs : openBar;
  const first = Math.max(earliest, Math.ceil(from / stepMs) * stepMs);
  const end = Math.min(last, to);
  const count = Math.max(0, Math.floor((end - first) / stepMs) + 1);
  const take = Math.min(count, Number(limit ?? count));
  const rows = [];
  for (let i = count - take; i < count; ++i) {
    const t = first + i * stepMs;
    const o = priceAt(info, t);
    const c = priceAt(info, Math.min(t + stepMs, now));
    const wiggle = info.base * 0.0005;
    rows.push({
      time: serverText(t, ' '),
      open: round(o, info.digits),
      high: round(Math.max(o, c) + wiggle, info.digits),
      low: round(Math.min(o, c) - wiggle, info.digits),
      close: round(c, info.digits),
      tick_volume: 100 + ((t / stepMs) % 400),
      spread: 8,
      real_volume: 0,
    });
  }
  return { symbol, period, history: rows, data_available_from: serverText(earliest) };
}

function runTool(name, a) {
  switch (name) {
    case 'get_marketwatch_symbols': {
      const names = a.symbol === undefined ? [...INFO.keys()] : INFO.has(a.symbol) ? [a.symbol] : [];
      return { count: names.length, symbols: names.map(quoteOf) };
    }
    case 'get_chart_history':
      return history(a);
    case 'get_chart_ticks_history':
      return { symbol: a.symbol, ticks: [] };
    case 'get_trading_account_info': {
      const terminal = { connected: true, trade_allowed: true, build: 4755 };
      if (state.trade !== undefined) terminal.mcp_trade_allowed = state.trade;
      return { account: { login: 51234567, currency: 'USD', balance: 10000, leverage: 500 }, terminal };
    }
    case 'get_time_information': {
      const now = Date.now();
      return {
        trade_server_last_known_time: serverText(now + offsetMs()) + '.' + pad(now % 1000, 3),
        utc_time: serverText(now) + 'Z',
        local_time: serverText(now),
      };
    }
    default:
      throw new Error(`unknown tool ${name}`);
  }
}

const TOOL_NAMES = ['get_marketwatch_symbols', 'get_chart_history', 'get_chart_ticks_history',
  'get_trading_account_info', 'get_time_information'];

function makeServer() {
  const server = new Server({ name: 'mt5-terminal-sim', version: '5.0.4755' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: TOOL_NAMES.map((name) => ({ name, inputSchema: { type: 'object' } })),
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name } = request.params;
    const a = request.params.arguments ?? {};
    stats.calls[name] = (stats.calls[name] ?? 0) + 1;
    stats.args.push({ name, arguments: a });
    try {
      return { content: [{ type: 'text', text: JSON.stringify(runTool(name, a)) }] };
    } catch (e) {
      return { isError: true, content: [{ type: 'text', text: String(e.message ?? e) }] };
    }
  });
  return server;
}

const sessions = new Map();

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.url !== '/mcp') return res.writeHead(404).end();
    if (req.headers.authorization !== `Bearer ${state.key}`) {
      return res.writeHead(401, { 'Content-Type': 'application/json' }).end('{"error":"unauthorized"}');
    }
    if (req.method === 'POST') stats.posts += 1;
    const text = req.method === 'POST' ? await readBody(req) : '';
    const body = text ? JSON.parse(text) : undefined;
    const id = req.headers['mcp-session-id'];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport && !id && req.method === 'POST' && isInitializeRequest(body)) {
      stats.initialize += 1;
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: state.mode === 'json',
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    if (!transport) {
      return res.writeHead(id ? 404 : 400, { 'Content-Type': 'application/json' })
        .end('{"jsonrpc":"2.0","error":{"code":-32000,"message":"no session"},"id":null}');
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});

function control(line) {
  const c = JSON.parse(line);
  switch (c.cmd) {
    case 'stats':
      return { ...stats, sessions: sessions.size };
    case 'reset':
      stats.posts = 0; stats.initialize = 0; stats.calls = {}; stats.args = [];
      return { ok: true };
    case 'set':
      if ('offset_min' in c) state.offsetMin = c.offset_min;
      if ('trade' in c) state.trade = c.trade === null ? undefined : c.trade;
      if ('omit_open_bar' in c) state.omitOpenBar = c.omit_open_bar;
      if ('frozen' in c) state.frozen = c.frozen;
      if ('bars_depth_days' in c) state.barsDepthDays = c.bars_depth_days;
      return { ok: true };
    case 'quote':
      state.fixed.set(c.symbol, { bid: c.bid, ask: c.ask, at: c.at ?? serverNow() });
      return { ok: true };
    case 'drop_sessions':
      sessions.clear();
      return { ok: true };
    case 'now':
      return { utc: Date.now(), server: serverNow() };
    default:
      return { error: `unknown command ${c.cmd}` };
  }
}

httpServer.keepAliveTimeout = 30000;
httpServer.listen(Number(args.port ?? 0), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: httpServer.address().port }) + '\n');
});
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let answer;
  try {
    answer = control(line);
  } catch (e) {
    answer = { error: String(e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});
rl.on('close', () => process.exit(0));
