// The dashboard in browser mode against the demo workspace: the key figures of the demo stock,
// a status change made elsewhere reaching the figures without a reload, hiding and moving a
// tile (kept on the device), and the due list's empty state. A screenshot goes to
// build/e2e-shots/.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { shotPath, signIn, startDemo } from './support.mjs';

let demo;
let web;
let password;
let browser;
let rest;

before(async () => {
  demo = await startDemo('dashboard', { viewport: { width: 1280, height: 1000 } });
  ({ web, password, browser, rest } = demo);
});

after(async () => demo?.stop());

const figure = (page, label) =>
  page.locator('[data-testid=tile-stats] .ks-dash-figure', { hasText: label }).locator('dd');

test('the dashboard shows the demo figures and follows a change made elsewhere', async () => {
  const page = await browser.newPage();
  await signIn(page, web.url, password);
  await page.goto(web.url + '/dashboard');
  await page.getByTestId('dash-tiles').waitFor();

  const instruments = await rest('instruments?select=id,status&deleted_at=is.null');
  const count = (s) => instruments.filter((i) => i.status === s).length;
  assert.equal(Number(await figure(page, 'Total items').textContent()), instruments.length);
  assert.equal(Number(await figure(page, 'In stock').textContent()), count('Showroom'));
  const workshop = count('Workshop');
  assert.equal(Number(await figure(page, 'In workshop').textContent()), workshop);
  // Nothing in the demo is due: no loans or reservations exist yet.
  await page.getByText('Nothing is due today').waitFor();
  await page.getByTestId('tile-activity').waitFor();
  await page.getByTestId('tile-categories').waitFor();
  await page.screenshot({ path: shotPath('dashboard-en'), fullPage: true });

  // Someone else sends a showroom piece to the workshop; the figure follows without a reload.
  const piece = instruments.find((i) => i.status === 'Showroom');
  await rest(`instruments?id=eq.${piece.id}`, { method: 'PATCH', body: JSON.stringify({ status: 'Workshop' }) });
  await page.waitForFunction(
    ([want]) => [...document.querySelectorAll('[data-testid=tile-stats] .ks-dash-figure')]
      .some((f) => f.textContent.includes('In workshop') && f.querySelector('dd').textContent.trim() === String(want)),
    [workshop + 1]);
  await page.close();
});

test('tiles can be hidden and moved, and stay so on this device', async () => {
  const page = await browser.newPage();
  await page.goto(web.url + '/dashboard');
  await page.getByTestId('dash-tiles').waitFor();
  const order = () => page.locator('[data-tile]').evaluateAll((ts) => ts.map((t) => t.dataset.tile));
  assert.deepEqual(await order(), ['search', 'stats', 'today', 'consignments', 'categories', 'activity']);

  await page.getByRole('button', { name: 'Customize' }).click();
  await page.locator('#dash-tiles.is-customizing').waitFor();
  await page.getByText('Drag tiles to arrange them. The eye hides a tile.').waitFor();
  // Keyboard: the arrow buttons are ordinary buttons.
  await page.getByTestId('tile-activity').getByRole('button', { name: 'Move up' }).focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-tile]')].map((t) => t.dataset.tile)
    .join() === 'search,stats,today,consignments,activity,categories');
  await page.getByTestId('tile-search').getByRole('button', { name: 'Hide tile' }).click();
  await page.locator('[data-testid=tile-search].is-hidden').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#dash-tiles:not(.is-customizing)').waitFor();
  assert.deepEqual(await order(), ['stats', 'today', 'consignments', 'activity', 'categories']);

  await page.reload();
  await page.getByTestId('dash-tiles').waitFor();
  assert.deepEqual(await order(), ['stats', 'today', 'consignments', 'activity', 'categories']);
  await page.close();
});
