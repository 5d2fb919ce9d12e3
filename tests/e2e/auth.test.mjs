// Sign-in in browser mode against a real backend that delivers its mail to an SMTP server on
// loopback: password, e-mail code, set-up, wrong and reused codes, sign-out and the back
// button, where each role lands, and screenshots of the sign-in page's modes.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { backendCli, launchBrowser, seedDemo, shotPath, startServer, startSmtpSink } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-auth-e2e-'));
const backendData = path.join(work, 'backend');
const mailFile = path.join(work, 'mail.jsonl');
const password = 'demo-password-42';
let smtp;
let backend;
let browser;
let apikey;
const started = [];

// The newest code sent to `to` (8 digits), waiting for the message to arrive.
async function codeFor(to, after = 0) {
  // Only the body: a header (the Message-ID's UUID) may hold eight digits in a row too.
  const newestCode = () => {
    const parts = smtp.messagesTo(to);
    if (parts.length <= after) return null;
    const body = parts[parts.length - 1].data.split(/\r?\n\r?\n/).slice(1).join('\n');
    const m = body.match(/\b(\d{8})\b/);
    return m ? { code: m[1], count: parts.length } : null;
  };
  await smtp.waitFor(() => newestCode() !== null);
  return newestCode();
}
function mailCount(to) {
  return smtp.messagesTo(to).length;
}

async function startWeb(workspace = 'demo') {
  const data = mkdtempSync(path.join(work, 'web-'));
  const web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0', '--data', data,
    '--workspace', workspace,
  ]);
  started.push(web);
  return web;
}

before(async () => {
  smtp = await startSmtpSink(mailFile);
  apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0'], {
    env: { CORVANTA_SMTP_URL: smtp.url, CORVANTA_MAIL_FROM: 'Corvanta <no-reply@demo.example>' },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of started) await s.stop();
  await backend?.stop();
  smtp?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function withPage(fn, workspace = 'demo') {
  const web = await startWeb(workspace);
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await fn(page, web.url);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
}

async function signInWithPassword(page, url, email, pw = password) {
  await page.goto(url + '/');
  await page.getByTestId('signin-card').waitFor();
  await page.getByPlaceholder('Email').fill(email);
  await page.locator('#signin-password').fill(pw);
  await page.getByTestId('signin-submit').click();
}

test('password sign-in: wrong password, then the admin reaches the dealer side', () => withPage(async (page, url) => {
  await page.goto(url + '/');
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByText('Demo Violins').waitFor();
  await page.screenshot({ path: shotPath('auth-mode-password') });
  await signInWithPassword(page, url, 'admin@demo.example', 'not-the-password');
  await page.getByText('Incorrect email or password.').waitFor();
  await page.screenshot({ path: shotPath('auth-wrong-password') });
  await signInWithPassword(page, url, 'admin@demo.example');
  await page.getByTestId('signin-card').waitFor({ state: 'detached' });
  // The dashboard itself arrives with its own module; the route is the dealer home.
  assert.equal(new URL(page.url()).pathname, '/');
  const html = await page.content();
  assert.ok(!/eyJhbGci/.test(html), 'no access token in the page');
}));

test('e-mail code: delivered by SMTP, works once, a reused code is refused', () => withPage(async (page, url) => {
  const before = mailCount('owner@demo.example');
  await page.goto(url + '/?signin=code');
  await page.getByRole('button', { name: 'Send code →' }).waitFor();
  await page.screenshot({ path: shotPath('auth-mode-code') });
  await page.getByPlaceholder('Email').fill('Owner@Demo.example');
  await page.getByTestId('signin-send-code').click();
  await page.getByRole('heading', { name: '✓ Check your email!' }).waitFor();
  await page.screenshot({ path: shotPath('auth-mode-code-sent') });
  const { code } = await codeFor('owner@demo.example', before);
  // Once a relay delivered it, the mail log keeps the message without the code.
  const log = backendCli(['mail', '--data', backendData, '--limit', '20']);
  assert.ok(log.includes('owner@demo.example'));
  assert.ok(!log.includes(code));
  await page.getByTestId('signin-code').fill('12345');
  assert.equal(await page.getByTestId('signin-code').evaluate((e) => e.checkValidity()), false);
  await page.getByTestId('signin-code').fill(code);
  await page.getByTestId('signin-verify').click();
  await page.waitForURL((u) => u.pathname === '/my-instruments');
  // Sign out, then try the same code again.
  await page.goto(url + '/?signin=code&email=owner%40demo.example');
  await page.evaluate(() => fetch('/_app/sign-out', { method: 'POST', headers: { 'HX-Request': 'true' } }));
  await page.goto(url + '/?signin=code&email=owner%40demo.example');
  await page.getByTestId('signin-code').fill(code);
  await page.getByTestId('signin-verify').click();
  await page.getByText('That code is not correct or has expired.', { exact: false }).waitFor();
}));

test('first-time set-up: code from the mail, new password, then sign in with it', () => withPage(async (page, url) => {
  const before = mailCount('client@demo.example');
  await page.goto(url + '/?signin=setup');
  await page.getByRole('heading', { name: 'Set up password' }).waitFor();
  await page.screenshot({ path: shotPath('auth-mode-setup') });
  await page.getByPlaceholder('Email').fill('client@demo.example');
  await page.getByTestId('signin-send-setup').click();
  await page.getByTestId('signin-code').waitFor();
  const { code } = await codeFor('client@demo.example', before);
  await page.getByTestId('signin-code').fill(code);
  await page.getByTestId('signin-verify').click();
  await page.getByRole('heading', { name: 'Set new password' }).waitFor();
  await page.screenshot({ path: shotPath('auth-mode-new-password') });
  await page.getByTestId('signin-new-password').fill('short');
  await page.getByTestId('signin-confirm-password').fill('short');
  await page.getByTestId('signin-save-password').click();
  await page.getByText('Password must be at least 8 characters.').waitFor();
  await page.getByTestId('signin-new-password').fill('client-new-pass-1');
  await page.getByTestId('signin-confirm-password').fill('client-new-pass-1');
  await page.getByTestId('signin-save-password').click();
  // A client without instruments sees the no-instruments page.
  await page.getByRole('heading', { name: 'No instruments yet' }).waitFor();
  await page.getByText('client@demo.example').waitFor();
  await page.screenshot({ path: shotPath('auth-client-no-instruments') });
  // Sign out; the back button shows nothing private.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByTestId('signin-card').waitFor();
  await page.goBack();
  await page.getByTestId('signin-card').waitFor();
  assert.ok(!(await page.content()).includes('client@demo.example'));
  // The new password works.
  await signInWithPassword(page, url, 'client@demo.example', 'client-new-pass-1');
  await page.getByRole('heading', { name: 'No instruments yet' }).waitFor();
}));

test('each role lands on its page', () => withPage(async (page, url) => {
  await signInWithPassword(page, url, 'owner@demo.example');
  await page.waitForURL((u) => u.pathname === '/my-instruments');
  await page.goto(url + '/stock');
  await page.waitForURL((u) => u.pathname === '/my-instruments');
}));

test('a workspace that does not exist', () => withPage(async (page, url) => {
  await page.goto(url + '/');
  await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  await page.getByText('belong to any active account', { exact: false }).waitFor();
  await page.screenshot({ path: shotPath('auth-mode-not-found') });
}, 'nosuch'));

test('no token or code reaches the logs', () => {
  const logs = [backend.stderr(), ...started.map((w) => w.stderr())].join('\n');
  assert.ok(!/eyJhbGci/.test(logs), 'no access token in the logs');
  const bodies = smtp.messages().map((m) => m.data.split(/\r?\n\r?\n/).slice(1).join('\n'));
  const codes = bodies.join('\n').match(/\b\d{8}\b/g) ?? [];
  assert.ok(codes.length > 0);
  for (const c of codes) assert.ok(!logs.includes(c), 'no sign-in code in the logs');
});
