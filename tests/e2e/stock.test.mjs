// The stock page in browser mode against the demo workspace: filter and sort, save a view,
// reload (the window keeps its filters) and apply the view again; a second browser session
// sees a change made in the first without reloading; screenshots in English and German go to
// build/e2e-shots/.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, seedDemo, shotPath, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-stock-e2e-'));
const backendData = path.join(work, 'backend');
const password = 'demo-password-42';
let backend;
let apikey;
const servers = [];
const browsers = [];

async function startWeb() {
  const web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', mkdtempSync(path.join(work, 'web-')), '--workspace', 'demo',
  ]);
  servers.push(web);
  return web;
}

async function browser() {
  const b = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  browsers.push(b);
  return b;
}

before(async () => {
  apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0'],
    { env: { CORVANTA_ASSIST_PROVIDER: 'rules' } });
});

after(async () => {
  for (const b of browsers) await b.close();
  for (const s of servers) await s.stop();
  await backend?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function signIn(page, url, email = 'admin@demo.example') {
  await page.goto(url + '/');
  await page.getByTestId('signin-card').waitFor();
  await page.locator('#signin-password').waitFor();
  await page.locator('input[type=email], #signin-email').first().fill(email);
  await page.locator('#signin-password').fill(password);
  await page.getByTestId('signin-submit').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid=signin-card]'));
}

async function openStock(page, url) {
  await page.goto(url + '/stock');
  await page.locator('tr.ks-stock-row').first().waitFor();
}

// Waits until every shown row has the given status (rows re-render through htmx).
// The check is a plain function: the page's policy forbids building code from strings.
async function rowsHaveStatus(page, status) {
  await page.waitForFunction((want) => {
    const rows = [...document.querySelectorAll('tr.ks-stock-row')];
    return rows.length > 0 && rows.every((r) => r.dataset.status === want);
  }, status, { timeout: 20000 });
}

// A fresh corvanta-web and browser, signed in, on the stock page; page errors are collected.
async function stockInNewBrowser() {
  const web = await startWeb();
  const page = await (await browser()).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, web.url);
  await openStock(page, web.url);
  return { web, page, errors };
}

const priceOf = (text) => Number(String(text).replace(/[^0-9.,]/g, '').replace(/[.,](?=\d{3}\b)/g, '').replace(',', '.')) || 0;

test('filter, sort, save a view, reload and restore', async () => {
  const { web, page, errors } = await stockInNewBrowser();
  const counts = page.locator('[data-stock-counts]');
  assert.match(await counts.innerText(), /\d+ items catalogued/);
  await page.screenshot({ path: shotPath('stock-en'), fullPage: false });

  // Status tab: only workshop pieces remain, and the counts line says "n of m items".
  await page.locator('.ks-tab', { hasText: 'In Workshop' }).click();
  await rowsHaveStatus(page, 'Workshop');
  assert.match(await counts.innerText(), /^\d+ of \d+ items$/);
  await page.waitForURL((u) => u.pathname === '/stock' && u.searchParams.get('status') === 'Workshop');

  // Sort by price, highest first.
  await page.locator('select[name=sort]').selectOption('price_desc');
  await page.waitForFunction(() => {
    const cells = [...document.querySelectorAll('tr.ks-stock-row .ks-price')].map((c) => c.textContent.trim()).filter(Boolean);
    const nums = cells.map((t) => Number(t.replace(/[^0-9]/g, '')));
    return nums.length > 1 && nums.every((n, i) => i === 0 || n <= nums[i - 1] * 100);
  }, null, { timeout: 20000 });
  assert.equal(await page.locator('select[name=sort]').inputValue(), 'price_desc');

  // Save it as a view.
  await page.locator('[data-saved-views] summary').click();
  await page.locator('.ks-view-save input[name=name]').fill('Workshop by price');
  await page.locator('.ks-view-save button[type=submit]').click();
  await page.locator('[data-saved-views] summary', { hasText: 'Workshop by price' }).waitFor({ timeout: 20000 });

  // Reload: the window keeps its filters and sort.
  await page.reload();
  await page.locator('tr.ks-stock-row').first().waitFor();
  assert.equal(await page.locator('.ks-tab.is-active').innerText(), 'In Workshop');
  assert.equal(await page.locator('select[name=sort]').inputValue(), 'price_desc');

  // A full reset shows every piece; choosing the view brings its filters back.
  await page.goto(web.url + '/stock?reset=1');
  await page.locator('tr.ks-stock-row').first().waitFor();
  assert.equal(await page.locator('.ks-tab.is-active').innerText(), 'All');
  await page.locator('[data-saved-views] summary').click();
  await page.locator('.ks-view-list a', { hasText: 'Workshop by price' }).click();
  await rowsHaveStatus(page, 'Workshop');
  assert.equal(await page.locator('.ks-tab.is-active').innerText(), 'In Workshop');
  assert.equal(await page.locator('select[name=sort]').inputValue(), 'price_desc');
  assert.equal(new URL(page.url()).pathname, '/stock');
  assert.deepEqual(errors, []);

  // Another browser session of the same account lists the view.
  const other = await (await browser()).newPage();
  await signIn(other, web.url);
  await openStock(other, web.url);
  await other.locator('[data-saved-views] summary').click();
  await other.locator('.ks-view-list a', { hasText: 'Workshop by price' }).waitFor();
});

test('a list answer that arrives after an instrument was opened leaves the address alone', async () => {
  const { page, errors } = await stockInNewBrowser();
  // Hold the list's answer to a filter change until the instrument page is shown.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route((u) => u.pathname === '/stock' && u.searchParams.get('f') === '1', async (route) => {
    await held;
    await route.continue();
  });
  const listRequest = page.waitForRequest((r) => new URL(r.url()).searchParams.get('f') === '1');
  await page.locator('.ks-tab', { hasText: 'In Workshop' }).click();
  await listRequest;
  await page.locator('tr.ks-stock-row td.ks-maker a').first().click();
  await page.getByTestId('instrument-page').waitFor();
  const shown = new URL(page.url()).pathname;
  assert.match(shown, /^\/instrument\//);
  const finished = page.waitForEvent('requestfinished', (r) => new URL(r.url()).searchParams.get('f') === '1');
  release();
  await finished;
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).pathname, shown);
  assert.equal(await page.getByTestId('instrument-page').count(), 1);
  assert.deepEqual(errors, []);
});

test('an edit in one browser appears in the other one without a reload', async () => {
  const web = await startWeb();
  const pageA = await (await browser()).newPage();
  const pageB = await (await browser()).newPage();
  await signIn(pageA, web.url);
  await signIn(pageB, web.url);
  await openStock(pageA, web.url);
  await openStock(pageB, web.url);

  // A picks a showroom piece and sends it to the workshop (from the front window: a hidden
  // window keeps its toasts until it is shown).
  await pageA.bringToFront();
  const row = pageA.locator('tr.ks-stock-row[data-status="Showroom"]').first();
  const id = await row.getAttribute('data-id');
  await row.locator('input[name=ids]').check();
  await pageA.locator('[data-stock-bulk]').waitFor();
  await pageA.locator('[data-stock-bulk] select[name=status]').selectOption('Workshop');
  // The answer is held until A's own live refresh has replaced the list (and the button that
  // asked): its toast must still show. The toast shows for 8 s: watch for it from the click on.
  let answered;
  const held = new Promise((r) => { answered = r; });
  await pageA.route((u) => u.pathname === '/_app/stock/bulk-status', async (route) => {
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  });
  const toast = pageA.getByText('1 instrument updated to In Workshop').waitFor({ timeout: 30000 });
  await pageA.locator('[data-stock-bulk] button', { hasText: 'Set status' }).click();
  await pageA.locator(`tr.ks-stock-row[data-id="${id}"][data-status="Workshop"]`).waitFor({ timeout: 20000 });
  answered();
  await toast;
  await pageA.unroute((u) => u.pathname === '/_app/stock/bulk-status');

  // B's list follows on its own and marks the row.
  await pageB.locator(`tr.ks-stock-row[data-id="${id}"][data-status="Workshop"]`).waitFor({ timeout: 30000 });

  // Undo on A puts it back; B follows again.
  await pageA.getByRole('button', { name: 'Undo' }).first().click();
  await pageA.locator(`tr.ks-stock-row[data-id="${id}"][data-status="Showroom"]`).waitFor({ timeout: 20000 });
  await pageB.locator(`tr.ks-stock-row[data-id="${id}"][data-status="Showroom"]`).waitFor({ timeout: 30000 });
});

test('a typed question becomes filters with a strip, and Undo brings the old ones back', async () => {
  const { page, errors } = await stockInNewBrowser();
  const box = page.locator('[data-stock-ask]');
  // Until the first question the empty box types examples.
  await page.waitForFunction(() => document.querySelector('[data-stock-ask]')?.placeholder.startsWith('violins by'));
  await page.locator('.ks-tab', { hasText: 'In Workshop' }).click();
  await rowsHaveStatus(page, 'Workshop');

  await box.fill('cellos in the showroom under 50,000 with a good sound');
  await box.press('Enter');
  const strip = page.getByTestId('ask-strip');
  await strip.waitFor();
  await page.locator('select[name=type] option:checked', { hasText: 'Cello' }).waitFor({ state: 'attached' });
  assert.equal(await page.locator('select[name=type]').inputValue(), 'Cello');
  assert.equal(await page.locator('input[name=pmax]').inputValue(), '50000');
  await rowsHaveStatus(page, 'Showroom');
  assert.match(await strip.innerText(), /Understood as:/);
  assert.match(await strip.innerText(), /Cello/);
  assert.match(await strip.innerText(), /Ignored: good sound/);
  await page.waitForTimeout(1200);
  await page.screenshot({ path: shotPath('stock-ask-strip') });

  // Undo: the workshop tab and no price bound again.
  await page.getByTestId('ask-undo').click();
  await strip.waitFor({ state: 'detached' });
  await rowsHaveStatus(page, 'Workshop');
  assert.equal(await page.locator('input[name=pmax]').inputValue(), '');
  assert.notEqual(await page.locator('select[name=type]').inputValue(), 'Cello');

  // A question with nothing to filter on leaves the filters and says so.
  await box.fill('everything added this month');
  await box.press('Enter');
  await strip.waitFor();
  assert.match(await strip.innerText(), /Nothing in that could be turned into a filter\./);
  assert.match(await strip.innerText(), /Ignored: added this month/);
  assert.equal(await page.getByTestId('ask-undo').count(), 0);
  // Used once: no more examples.
  assert.equal(await box.getAttribute('data-ask-examples'), null);
  assert.deepEqual(errors, []);
});

test('the page in German', async () => {
  const web = await startWeb();
  const page = await (await browser()).newPage();
  await page.setExtraHTTPHeaders({ 'Accept-Language': 'de-DE,de;q=0.9' });
  await signIn(page, web.url);
  await openStock(page, web.url);
  await page.locator('h1.ks-title', { hasText: 'Bestand' }).waitFor();
  await page.screenshot({ path: shotPath('stock-de'), fullPage: false });
  await page.setViewportSize({ width: 420, height: 900 });
  await page.screenshot({ path: shotPath('stock-de-narrow'), fullPage: false });
});
