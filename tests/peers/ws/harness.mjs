// Starts the chart server harness (argv[2]) and talks to it over stdin/stdout.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import net from 'node:net';

export const CHART_ORIGIN = 'https://chart.kestrova.com';

// How long a test waits for something that must happen: it only ends a genuine hang, so
// it is long enough for a machine busy with builds and other suites.
export const PATIENCE_MS = 30000;

export async function startHarness(harnessPath, env = {}) {
  const child = spawn(harnessPath, [], {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => {
    const w = waiting.shift();
    if (w) w(line);
    else queued.push(line);
  });
  const nextLine = () =>
    new Promise((resolve) => {
      if (queued.length) resolve(queued.shift());
      else waiting.push(resolve);
    });
  const first = await nextLine();
  const m = /^port (\d+) token (\S+)$/.exec(first);
  if (!m) throw new Error(`harness said: ${first}`);
  return {
    port: Number(m[1]),
    token: m[2],
    async command(text) {
      child.stdin.write(text + '\n');
      return nextLine();
    },
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

// Sends raw bytes and collects everything until the server closes, `until` has arrived,
// or `ms` passes.
export function rawExchange(port, bytes, ms = PATIENCE_MS, until = null) {
  return new Promise((resolve) => {
    const chunks = [];
    const sock = net.connect(port, '127.0.0.1', () => sock.write(bytes));
    const stop = () => {
      clearTimeout(timer);
      sock.removeAllListeners('close');
      sock.destroy();
      resolve({ data: Buffer.concat(chunks).toString('latin1'), closed: false });
    };
    const timer = setTimeout(stop, ms);
    sock.on('data', (d) => {
      chunks.push(d);
      if (until !== null && Buffer.concat(chunks).toString('latin1').includes(until)) stop();
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      resolve({ data: Buffer.concat(chunks).toString('latin1'), closed: true });
    });
  });
}

// Messages of one ws client, awaited one at a time.
export function inbox(ws) {
  const queued = [];
  const waiting = [];
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? data : data.toString('utf8');
    const w = waiting.shift();
    if (w) w(text);
    else queued.push(text);
  });
  return {
    next(ms = PATIENCE_MS) {
      if (queued.length) return Promise.resolve(queued.shift());
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          const i = waiting.indexOf(done);
          if (i >= 0) waiting.splice(i, 1);
          resolve(null);
        }, ms);
        const done = (t) => {
          clearTimeout(timer);
          resolve(t);
        };
        waiting.push(done);
      });
    },
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, ms = PATIENCE_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await fn()) return true;
    if (Date.now() > deadline) return false;
    await sleep(10);
  }
}
