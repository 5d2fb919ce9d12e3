// Toasts and problem reports in browser mode, against a real backend: a toast with Undo
// appears, pauses while the mouse is over it, its Undo runs once (button or Ctrl+Z, never
// while typing); a failed action shows a clean text with "Report a problem"; a report with a
// screenshot arrives in the backend with the file's bytes.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { backendCli, launchBrowser, seedDemo, shotPath, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-toasts-e2e-'));
const backendData = path.join(work, 'backend');
const password = 'demo-password-42';
// An 8×8 PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGM44KCAFTEMLQkASmxIAVhuqSoAAAAASUVORK5CYII=',
  'base64');
let backend;
let web;
let browser;

before(async () => {
  const apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend',
    ['serve', '--data', backendData, '--listen', '127.0.0.1:0'],
    { env: { CORVANTA_REPORT_MAIL_TO: 'ops@corvanta.example', CORVANTA_SMTP_URL: '' } });
  web = await startServer('corvanta-web-toasts-preview', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', path.join(work, 'web'), '--workspace', 'demo',
  ]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await backend?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function openPreview(page) {
  await page.goto(web.url + '/_app/test/toasts');
  await page.waitForFunction(() => window.htmx && window.corvoToasts);
}

async function restores(page) {
  return page.evaluate(async () => (await fetch('/_app/test/restores')).text());
}

test('a toast with Undo appears, pauses while hovered, and its Undo runs once', async () => {
  const page = await browser.newPage();
  try {
    await openPreview(page);
    await page.click('#delete');
    const toast = page.locator('.corvo-toast', { hasText: 'Moved to the trash' });
    await toast.waitFor();
    const undo = toast.getByRole('button', { name: /Undo/ });
    assert.match(await undo.innerText(), /Ctrl\+Z/);
    await page.screenshot({ path: shotPath('toasts-undo') });

    // Shown for 3 s; the mouse over the stack keeps it well beyond that.
    await toast.hover();
    await page.waitForTimeout(4500);
    assert.ok(await toast.isVisible(), 'a hovered toast does not expire');
    assert.deepEqual((await page.evaluate(() => window.corvoToasts.pauseState())).reasons, ['hover']);
    await page.mouse.move(5, 5);
    await toast.waitFor({ state: 'detached', timeout: 20000 });

    // Ctrl+Z while typing in a field does nothing; outside a field it runs the undo once.
    await page.click('#delete');
    await toast.waitFor();
    await page.click('#field');
    await page.keyboard.press('Control+z');
    await page.locator('#delete').focus();
    assert.equal(await restores(page), '0');
    assert.ok(await toast.isVisible());
    await page.keyboard.press('Control+z');
    await page.locator('.corvo-toast', { hasText: 'Restored' }).first().waitFor();
    await toast.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+z');
    assert.equal(await restores(page), '1');

    // A double click on Undo runs it once, and Ctrl+Z finds no unused undo afterwards.
    await page.click('#delete');
    await toast.waitFor();
    await toast.getByRole('button', { name: /Undo/ }).dblclick();
    await toast.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+z');
    await page.waitForTimeout(500);
    assert.equal(await restores(page), '2');
  } finally {
    await page.close();
  }
});

test('the queue keeps the 20 newest; a toast added while paused waits', async () => {
  const page = await browser.newPage();
  try {
    await openPreview(page);
    const state = await page.evaluate(() => {
      const t = window.corvoToasts;
      for (let i = 1; i <= 21; i++) t.toast({ title: `Toast ${i}`, duration: 60000 });
      return t.state().toasts.map((x) => x.title);
    });
    assert.equal(state.length, 20);
    assert.equal(state[0], 'Toast 21');
    assert.ok(!state.includes('Toast 1'), 'the oldest was dropped');
    assert.equal(await page.locator('.corvo-toast').count(), 20);

    // Hidden document: a new toast keeps its whole time until the page is shown again.
    await page.evaluate(() => {
      window.corvoToasts.dismiss();
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
      window.corvoToasts.toast({ title: 'Later', duration: 300 });
    });
    await page.waitForTimeout(1000);
    assert.ok(await page.locator('.corvo-toast', { hasText: 'Later' }).isVisible());
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.locator('.corvo-toast', { hasText: 'Later' }).waitFor({ state: 'detached' });
  } finally {
    await page.close();
  }
});

test('a failed action shows a clean text and offers to report it', async () => {
  const page = await browser.newPage();
  try {
    await openPreview(page);
    await page.click('#fail');
    const toast = page.locator('.corvo-toast[data-variant=destructive]');
    await toast.waitFor();
    assert.match(await toast.innerText(), /Something went wrong\. Please try again in a moment\./);
    assert.doesNotMatch(await toast.innerText(), /duplicate key/);
    await page.screenshot({ path: shotPath('toasts-error') });
    await toast.getByRole('button', { name: 'Report a problem' }).click();
    const dialog = page.getByRole('dialog', { name: 'Report a problem' });
    await dialog.waitFor();
    // The raw text goes to the operators, pre-filled in the dialog.
    assert.match(await dialog.locator('textarea').inputValue(), /duplicate key value/);
    assert.ok(await dialog.getByRole('radio', { name: 'Problem' }).isChecked());
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  } finally {
    await page.close();
  }
});

test('a problem report with a screenshot arrives in the backend', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(web.url + '/');
    await page.getByTestId('signin-card').waitFor();
    await page.getByPlaceholder('Email').fill('admin@demo.example');
    await page.locator('#signin-password').fill(password);
    await page.getByTestId('signin-submit').click();
    await page.getByTestId('signin-card').waitFor({ state: 'detached' });

    await openPreview(page);
    await page.click('#report');
    const dialog = page.getByRole('dialog', { name: 'Report a problem' });
    await dialog.waitFor();
    assert.ok(await dialog.getByRole('radio', { name: 'Idea' }).isChecked());
    await dialog.getByText('Sent with: page /_app/test/toasts, app version and device.').waitFor();
    const send = dialog.getByRole('button', { name: 'Send' });
    assert.ok(await send.isDisabled(), 'nothing to send yet');
    await dialog.locator('textarea').fill('   ');
    assert.ok(await send.isDisabled(), 'blanks are nothing');
    await dialog.locator('textarea').fill('The stock list forgets my sort order');
    await dialog.locator('input[type=file]').setInputFiles({ name: 'shot.png', mimeType: 'image/png', buffer: png });
    await dialog.locator('[data-report-preview] img').waitFor();
    await page.screenshot({ path: shotPath('toasts-report-dialog') });
    await send.click();
    await page.locator('.corvo-toast', { hasText: 'Thank you — your report has arrived.' }).waitFor();
    await dialog.waitFor({ state: 'detached' });
    await page.screenshot({ path: shotPath('toasts-report-sent') });

    const log = backendCli(['mail', '--data', backendData, '--limit', '20']);
    assert.match(log, /To: ops@corvanta\.example/);
    assert.match(log, /The stock list forgets my sort order/);
    assert.match(log, /Kind: idea/);
    const m = log.match(/Screenshot: report-screenshots\/([0-9a-f-]{36}\/[0-9a-f-]{36}\.jpg)/);
    assert.ok(m, log);
    const file = path.join(backendData, 'storage', 'report-screenshots', m[1]);
    assert.ok(existsSync(file), file);
    assert.deepEqual(readFileSync(file), png);
  } finally {
    await page.close();
  }
});
