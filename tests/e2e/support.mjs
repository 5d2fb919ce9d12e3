// Helpers for the browser tests: start one of our server programs, drive Debian's
// Chromium through playwright-core, and keep screenshots under build/e2e-shots/.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Where the programs are: $CORVANTA_BIN_DIR, else build/bin of this checkout.
export function binDir() {
  return process.env.CORVANTA_BIN_DIR
    ? path.resolve(process.env.CORVANTA_BIN_DIR)
    : path.join(repoRoot, 'build', 'bin');
}

// build/e2e-shots/<name>.png (the folder is made when missing).
export function shotPath(name) {
  const dir = path.join(repoRoot, 'build', 'e2e-shots');
  mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.png`);
}

// Starts `binaryPath` (a name alone is looked up in binDir()) with `args` and waits up to
// 30 s for its "listening on http://..." line. Returns { url, proc, stop() }.
export async function startServer(binaryPath, args = [], { env = {}, timeoutMs = 30000 } = {}) {
  const bin = binaryPath.includes('/') ? binaryPath : path.join(binDir(), binaryPath);
  const proc = spawn(bin, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    stderr += chunk;
    if (process.env.CORVANTA_E2E_VERBOSE) process.stderr.write(chunk);
  });

  const url = await new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`${bin} did not say "listening on" within ${timeoutMs} ms\n${stderr}`));
    }, timeoutMs);
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (chunk) => {
      stdout += chunk;
      const m = stdout.match(/^listening on (http:\/\/\S+)\s*$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${bin} exited (${signal ?? code}) before listening\n${stderr}`));
    });
  });
  proc.stdout.resume(); // keep draining later output

  const exited = new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) resolve();
    else proc.once('exit', () => resolve());
  });

  // SIGTERM, then SIGKILL when it has not gone after 10 s. Resolves with the exit code
  // (null when killed by a signal).
  async function stop() {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
    return proc.exitCode;
  }

  return { url, proc, stop, stderr: () => stderr };
}

// Headless Chromium with a fresh profile. Returns a browser context with `close()` that
// also removes the profile folder.
export async function launchBrowser({ viewport = { width: 1280, height: 800 } } = {}) {
  const userDataDir = mkdtempSync(path.join(tmpdir(), 'corvanta-e2e-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const close = context.close.bind(context);
  context.close = async () => {
    try {
      await close();
    } finally {
      rmSync(userDataDir, { recursive: true, force: true });
    }
  };
  return context;
}

// Runs a corvanta-backend operator command and answers its output, trimmed.
export function backendCli(args, env = {}) {
  return execFileSync(path.join(binDir(), 'corvanta-backend'), args, {
    encoding: 'utf8', env: { ...process.env, ...env },
  }).trim();
}

// Seeds the demo workspace in `dataDir` (its accounts sign in with `password`) and answers the
// backend's publishable key.
export function seedDemo(dataDir, password) {
  backendCli(['seed-demo', '--data', dataDir], { CORVANTA_DEMO_PASSWORD: password });
  return backendCli(['keys', '--data', dataDir]);
}

// Signs in to corvanta-web at `url` with the password form and waits for the dealer frame.
export async function signIn(page, url, password, email = 'admin@demo.example') {
  await page.goto(url + '/');
  await page.getByTestId('signin-card').waitFor();
  await page.locator('#signin-email').fill(email);
  await page.locator('#signin-password').fill(password);
  await page.getByTestId('signin-submit').click();
  await page.locator('[data-ks-frame]').waitFor();
}

// A free TCP port on loopback.
export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// An SMTP server on loopback (tests/support/smtp_sink.py) that keeps every message it receives
// in `file`. Returns { url, messages(), messagesTo(address), waitFor(predicate), stop() }; a
// message is { from, to: [...], data } with `data` the whole message as sent.
export async function startSmtpSink(file) {
  const port = await freePort();
  const proc = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests', 'support', 'smtp_sink.py'), String(port), file],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    proc.stdout.once('data', resolve);
    proc.once('exit', (c) => reject(new Error(`smtp sink exited ${c}`)));
  });
  const messages = () => (existsSync(file)
    ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : []);
  const messagesTo = (address) => messages().filter((m) => m.to.some((t) => t.toLowerCase() === address.toLowerCase()));
  return {
    url: `smtp://127.0.0.1:${port}`,
    messages,
    messagesTo,
    // Resolves with the messages once `predicate(messages)` holds (polls the file; 30 s at most).
    async waitFor(predicate, timeoutMs = 30000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const all = messages();
        if (predicate(all)) return all;
        if (Date.now() > deadline) throw new Error(`smtp sink: condition not met, ${all.length} messages`);
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    stop() { proc.kill('SIGTERM'); },
  };
}

// Presses `button` (a hold-to-confirm button) and keeps it down for `ms`.
export async function holdDown(page, button, ms) {
  // In the middle of the window: at its top edge a sticky bar would take the press.
  await button.evaluate((b) => b.scrollIntoView({ block: 'center' }));
  const box = await button.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.waitForTimeout(ms);
  await page.mouse.up();
}

// The demo workspace served by a fresh backend and corvanta-web, with one browser:
//   const demo = await startDemo('dashboard');   // in before()
//   await signIn(page, demo.web.url, demo.password);
//   await demo.rest('instruments?select=id');      // REST as the demo admin
//   await demo.stop();                              // in after()
// `tsa`: the backend seals with a local time-stamping authority (`corvanta-backend tsa`, key
// material under the backend's data folder; its root certificate is demo.tsaCaFile).
// Forwards loopback connections to `target` (a URL) until cut: `cut()` ends the open ones and
// refuses new ones (the backend cannot be reached), `restore()` forwards again.
export async function startRelay(target) {
  const { hostname, port } = new URL(target);
  const open = new Set();
  let cut = false;
  const server = net.createServer((client) => {
    if (cut) {
      client.resetAndDestroy();
      return;
    }
    const upstream = net.connect(Number(port), hostname);
    open.add(client);
    open.add(upstream);
    client.pipe(upstream);
    upstream.pipe(client);
    const drop = () => {
      client.destroy();
      upstream.destroy();
      open.delete(client);
      open.delete(upstream);
    };
    client.on('error', drop).on('close', drop);
    upstream.on('error', drop).on('close', drop);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    cut() {
      cut = true;
      for (const socket of open) socket.destroy();
    },
    restore() {
      cut = false;
    },
    stop: () => new Promise((resolve) => {
      for (const socket of open) socket.destroy();
      server.close(() => resolve());
    }),
  };
}

// The demo workspace served by a backend and corvanta-web, with a browser. `relay: true` puts a
// relay the test can cut between them (`demo.relay`); `webArgs` go to corvanta-web.
export async function startDemo(name, { viewport = { width: 1280, height: 900 }, tsa = false, relay = false, webArgs = [] } = {}) {
  const work = mkdtempSync(path.join(tmpdir(), `corvanta-${name}-e2e-`));
  const backendData = path.join(work, 'backend');
  const password = 'demo-password-42';
  const apikey = seedDemo(backendData, password);
  const demo = { work, backendData, password, apikey };
  demo.stop = async () => {
    await demo.browser?.close();
    await demo.web?.stop();
    await demo.relay?.stop();
    await demo.backend?.stop();
    await demo.tsa?.stop();
    rmSync(work, { recursive: true, force: true });
  };
  const env = {};
  if (tsa) {
    demo.tsa = await startServer('corvanta-backend', ['tsa', '--data', backendData, '--listen', '127.0.0.1:0']);
    demo.tsaCaFile = path.join(backendData, 'tsa', 'ca.pem');
    Object.assign(env, { CORVANTA_TSA_URL: demo.tsa.url, CORVANTA_TSA_CA_FILE: demo.tsaCaFile });
  }
  demo.backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0'], { env });
  if (relay) demo.relay = await startRelay(demo.backend.url);
  demo.web = await startServer('corvanta-web', [
    '--backend', (demo.relay ?? demo.backend).url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', mkdtempSync(path.join(work, 'web-')), '--workspace', 'demo', ...webArgs,
  ]);
  demo.browser = await launchBrowser({ viewport });
  // A REST call as the demo admin; answers the parsed body (null when empty).
  demo.rest = async (pathAndQuery, init = {}) => {
    const token = backendCli(['admin', 'token', '--email', 'admin@demo.example', '--data', backendData]);
    const reply = await fetch(`${demo.backend.url}/rest/v1/${pathAndQuery}`, {
      ...init,
      headers: { apikey, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...(init.headers || {}) },
    });
    if (!reply.ok) throw new Error(`${pathAndQuery}: ${reply.status} ${await reply.text()}`);
    const text = await reply.text();
    return text ? JSON.parse(text) : null;
  };
  return demo;
}
