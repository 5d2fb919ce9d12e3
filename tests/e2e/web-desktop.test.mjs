// The interface's page-side helpers as the desktop shell runs them: links that leave the
// application and printing go through the command bridge (stubbed here).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-web-desktop-'));
let server;
let browser;

before(async () => {
  server = await startServer('corvanta-web-status-preview', [
    '--state', 'signed-out', '--desktop', '--listen', '127.0.0.1:0', '--data', work,
  ]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function desktopPage() {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__calls = [];
    window.__corvantaInvoke = (cmd, args) => {
      window.__calls.push([cmd, args]);
      return Promise.resolve(null);
    };
  });
  await page.goto(server.url + '/stock');
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.evaluate(() => {
    for (const href of ['webcal://cal.example/feed.ics', 'https://example.com/x', 'mailto:a@b.c']) {
      const a = document.createElement('a');
      a.href = href;
      a.textContent = href;
      document.body.append(a);
    }
  });
  return page;
}

test('a webcal: link goes to the shell opener and the page stays', async () => {
  const page = await desktopPage();
  await page.getByText('webcal://cal.example/feed.ics').click();
  await page.waitForFunction(() => window.__calls.length === 1);
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls, [['plugin:opener|open_url', { url: 'webcal://cal.example/feed.ics' }]]);
  assert.equal(new URL(page.url()).pathname, '/stock');
  await page.close();
});

test('a click with the control key held is left to the web view', async () => {
  const page = await desktopPage();
  await page.getByText('mailto:a@b.c').click({ modifiers: ['Control'] });
  // A plain click afterwards: once its call is there, the held-key click would have been too.
  await page.getByText('webcal://cal.example/feed.ics').click();
  await page.waitForFunction(() => window.__calls.length >= 1);
  assert.deepEqual(await page.evaluate(() => window.__calls.map((c) => c[1].url)),
    ['webcal://cal.example/feed.ics']);
  await page.close();
});

test('print goes to print_page', async () => {
  const page = await desktopPage();
  await page.evaluate(() => window.print());
  await page.waitForFunction(() => window.__calls.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__calls), [['print_page', {}]]);
  await page.close();
});
