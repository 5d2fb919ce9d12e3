// The shared live list (assets/live_list.js) on the stock page: when its event stream is lost
// the list asks for the version itself and follows a change made in another browser, lighting
// up the changed row there; the window that made the change does not light up its own row.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, seedDemo, signIn, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-live-e2e-'));
const password = 'demo-password-42';
let backend;
let web;
const browsers = [];

before(async () => {
  const backendData = path.join(work, 'backend');
  const apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0']);
  web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', mkdtempSync(path.join(work, 'web-')), '--workspace', 'demo',
  ]);
});

after(async () => {
  for (const b of browsers) await b.close();
  await web?.stop();
  await backend?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function stockPage() {
  const b = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  browsers.push(b);
  const page = await b.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, web.url, password);
  return { page, errors };
}

const isEvents = (u) => u.pathname === '/_app/live/instruments';
const isVersion = (u) => u.pathname === '/_app/live/instruments/version';

// Once the list has compared the version it shows: the row's status and whether it lit up.
async function rowAfterCompare(page, id, status) {
  const handle = await page.waitForFunction(([rowId, want]) => {
    const list = document.querySelector('[data-live]');
    const row = document.querySelector(`[data-live-row][data-id="${rowId}"]`);
    if (!list || !row || row.dataset.status !== want) return null;
    if (list.dataset.liveSeen !== list.dataset.liveVersion) return null;
    return { changed: row.classList.contains('ks-changed'), status: row.classList.contains('ks-changed-status') };
  }, [id, status], { timeout: 30000 });
  return handle.jsonValue();
}

test('a list without its stream follows another browser by polling; own writes do not light up', async () => {
  const a = await stockPage();
  const b = await stockPage();

  // A's stream is refused; its first question for the version is held until B has written.
  await a.page.route(isEvents, (route) => route.abort());
  let release;
  const held = new Promise((r) => { release = r; });
  const polled = a.page.waitForRequest((r) => isVersion(new URL(r.url())));
  await a.page.route(isVersion, async (route) => {
    await held;
    await route.continue();
  });
  await a.page.goto(web.url + '/stock');
  await a.page.locator('tr.ks-stock-row').first().waitFor();
  await polled;

  await b.page.goto(web.url + '/stock');
  await b.page.bringToFront();
  const row = b.page.locator('tr.ks-stock-row[data-status="Showroom"]').first();
  const id = await row.getAttribute('data-id');
  await row.locator('input[name=ids]').check();
  await b.page.locator('[data-stock-bulk] select[name=status]').selectOption('Workshop');
  await b.page.locator('[data-stock-bulk] button', { hasText: 'Set status' }).click();
  // B's own write: the row changes without lighting up.
  assert.deepEqual(await rowAfterCompare(b.page, id, 'Workshop'), { changed: false, status: false });

  // A hears of it only through the version it asks for, and lights the row up.
  release();
  assert.deepEqual(await rowAfterCompare(a.page, id, 'Workshop'), { changed: true, status: true });
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
});
