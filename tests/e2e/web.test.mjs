// Browser mode against a real backend: the workspace screen, the not-found page, the
// status pages and what corvanta-web refuses.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { backendCli, launchBrowser, shotPath, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-web-e2e-'));
const backendData = path.join(work, 'backend');
let backend;
let browser;
let apikey;
const started = [];

// A corvanta-web of its own (own device storage) for each test that needs a clean start.
async function startWeb(extra = []) {
  const data = mkdtempSync(path.join(work, 'web-'));
  const web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0', '--data', data,
    ...extra,
  ]);
  started.push(web);
  return web;
}

// A raw HTTP request (node's fetch would not let us forge Host).
function rawRequest(url, { method = 'GET', headers = {}, path: p = '/', body } = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: u.hostname, port: u.port, method, path: p, headers, setHost: !headers.Host },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

before(async () => {
  backendCli(['admin', 'create-tenant', '--data', backendData, '--slug', 'geigenhaus', '--name',
    'Geigenhaus Amsel']);
  apikey = backendCli(['keys', '--data', backendData]);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen',
    '127.0.0.1:0']);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of started) await s.stop();
  await backend?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('workspace screen: empty, unknown, then found → stored → reloaded', async () => {
  const web = await startWeb();
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));

  await page.goto(web.url + '/stock');
  await page.getByRole('heading', { name: 'Which workspace is this?' }).waitFor();
  const input = page.getByPlaceholder('your-company');
  const button = page.getByRole('button', { name: 'Continue' });
  assert.equal(await button.isDisabled(), true, 'Continue is disabled while the input is blank');
  assert.equal(await page.getByTestId('ws-address').textContent(), '….corvanta.app');
  await page.screenshot({ path: shotPath('web-workspace-empty') });

  // Only symbols: no slug → "Please enter your workspace."
  await input.fill('!!!');
  await page.waitForFunction(() => !document.querySelector('#ws-preview button').disabled);
  await page.locator('#ws-preview button').click();
  await page.getByText('Please enter your workspace.').waitFor();

  // Unknown workspace.
  await input.fill('https://Nobody-Here.corvanta.app/stock');
  await page.getByTestId('ws-address').filter({ hasText: 'nobody-here.corvanta.app' }).waitFor();
  await page.locator('#ws-preview button').click();
  await page.getByText('No workspace called nobody-here.').waitFor();
  await page.screenshot({ path: shotPath('web-workspace-unknown') });

  // Found: the message, then a reload into the application (signed out: sign-in page).
  await input.fill('Geigenhaus');
  await page.getByTestId('ws-address').filter({ hasText: 'geigenhaus.corvanta.app' }).waitFor();
  const reloaded = page.waitForEvent('load', { timeout: 30000 });
  await page.locator('#ws-preview button').click();
  await page.getByText('Found: Geigenhaus Amsel').waitFor();
  await page.screenshot({ path: shotPath('web-workspace-found') });
  await reloaded;
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/stock');

  // Stored: a fresh browser (new session) goes straight past the screen.
  const other = await launchBrowser();
  const p2 = await other.newPage();
  await p2.goto(web.url + '/');
  await p2.getByRole('heading', { name: 'Sign in' }).waitFor();
  await p2.screenshot({ path: shotPath('web-sign-in-placeholder') });
  await other.close();

  assert.deepEqual(errors, [], 'no console errors (CSP or script)');
  await page.close();
});

test('not-found page shows the path and leads back to the start', async () => {
  const web = await startWeb(['--workspace', 'geigenhaus']);
  const page = await browser.newPage();
  const response = await page.goto(web.url + '/public/nothing/here?x=1');
  assert.equal(response.status(), 404);
  assert.equal(response.headers()['cache-control'], 'no-store');
  assert.match(response.headers()['content-security-policy'], /script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
  await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  assert.equal(await page.locator('.status-code').textContent(), '404');
  assert.equal(await page.locator('.status-path code').textContent(), '/public/nothing/here');
  await page.screenshot({ path: shotPath('web-not-found') });
  await page.getByRole('link', { name: 'Go to start' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/');
  await page.close();
});

test('outsider pages paint in the standard light look even on a dark device', async () => {
  const web = await startWeb(['--workspace', 'geigenhaus']);
  const context = await launchBrowser();
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(web.url + '/nowhere');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  await page.screenshot({ path: shotPath('web-sign-in-dark') });
  await page.goto(web.url + '/public/none');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
  assert.equal(await page.evaluate(() => document.documentElement.style.backgroundColor),
    'rgb(250, 248, 245)');
  await context.close();
});

test('a path with a control character gets the bad-request page', async () => {
  const web = await startWeb(['--workspace', 'geigenhaus']);
  const page = await browser.newPage();
  // A path with a control character reaches the program as a clear 400 page.
  const response = await page.goto(web.url + '/stock%01x');
  assert.equal(response.status(), 400);
  await page.getByRole('heading', { name: 'This request could not be read' }).waitFor();
  await page.screenshot({ path: shotPath('web-bad-request') });
  await page.close();
});

// Writes `text` on a fresh connection and answers the whole reply (the server closes).
function rawExchange(url, text) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    let reply = '';
    const socket = net.connect(Number(u.port), u.hostname, () => socket.write(text));
    socket.setEncoding('utf8');
    socket.on('data', (c) => (reply += c));
    socket.on('end', () => resolve(reply));
    socket.on('error', reject);
  });
}

test('a form or header over the limits gets a clear 413/431 page and toast', async () => {
  const web = await startWeb(['--workspace', 'geigenhaus']);
  const host = new URL(web.url).host;
  const cases = [
    { name: 'form body', status: 413,
      text: `POST /_app/workspace HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${web.url}\r\n` +
        'Content-Type: application/x-www-form-urlencoded\r\nHX-Request: true\r\n' +
        'Content-Length: 9000000\r\n\r\nworkspace=' },
    { name: 'header', status: 431,
      text: `GET / HTTP/1.1\r\nHost: ${host}\r\nX-Padding: ${'a'.repeat(20000)}\r\n\r\n` },
  ];
  for (const c of cases) {
    const reply = await rawExchange(web.url, c.text);
    const [head, body] = reply.split('\r\n\r\n');
    assert.match(head, new RegExp(`^HTTP/1.1 ${c.status} `), c.name);
    assert.match(head, /content-type: text\/html/i, c.name);
    assert.match(body, /<h1>Request too large<\/h1>/, c.name);
    const trigger = /hx-trigger: (.*)/i.exec(head);
    assert.ok(trigger, `${c.name}: no HX-Trigger`);
    const toast = JSON.parse(trigger[1])['corvo-toast'];
    assert.equal(toast.toasts[0].title, 'Request too large', c.name);
  }
  // Still serving.
  assert.equal((await rawRequest(web.url, { path: '/' })).status, 200);
});

test('bad input and forged requests get a clear 4xx, never a crash', async () => {
  const web = await startWeb(['--workspace', 'geigenhaus']);
  const port = new URL(web.url).port;
  const longPath = await rawRequest(web.url, { path: '/' + 'a'.repeat(6000) });
  assert.ok(longPath.status >= 400 && longPath.status < 500, `long path: ${longPath.status}`);
  const binary = await rawRequest(web.url, { path: '/%00%ff%fe' });
  assert.equal(binary.status, 400);
  const query = await rawRequest(web.url, { path: '/nowhere?%zz=%&&=%E0%A4' });
  assert.ok([200, 400, 404].includes(query.status), `malformed query: ${query.status}`);
  assert.match(query.body, /<html/);
  const forgedHost = await rawRequest(web.url, { path: '/', headers: { Host: `evil.example:${port}` } });
  assert.equal(forgedHost.status, 421);
  const rebinding = await rawRequest(web.url, { path: '/', headers: { Host: 'attacker.example' } });
  assert.equal(rebinding.status, 421);
  const forgedOrigin = await rawRequest(web.url, {
    method: 'POST', path: '/_app/workspace', body: 'workspace=x',
    headers: { Origin: 'http://evil.example', 'Content-Type': 'application/x-www-form-urlencoded' },
  });
  assert.equal(forgedOrigin.status, 403);
  const noOrigin = await rawRequest(web.url, { method: 'POST', path: '/_app/sign-out' });
  assert.equal(noOrigin.status, 403);
  const cookie = (await rawRequest(web.url, { path: '/' })).headers['set-cookie'][0];
  assert.match(cookie, /^corvo_sid=[A-Za-z0-9_-]{43}; Path=\/; HttpOnly; SameSite=Strict$/);
  // Still alive after all that.
  assert.equal((await rawRequest(web.url, { path: '/' })).status, 200);
});
