// The harness itself: our HTTP server serves a packed page to Chromium, whose script
// receives three server-sent events.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, shotPath, startServer } from './support.mjs';

let server;
let browser;

before(async () => {
  server = await startServer('corvanta-test-static', ['--listen', '127.0.0.1:0']);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (server) assert.equal(await server.stop(), 0, 'the server stops cleanly on SIGTERM');
});

test('a page from our HTTP server loads in Chromium with its events', async () => {
  const page = await browser.newPage();
  const response = await page.goto(server.url + '/');
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'Corvanta test page');
  await page.locator('#status', { hasText: 'received 3 events' }).waitFor({ timeout: 30000 });
  assert.deepEqual(await page.locator('#events li').allTextContents(), [
    'event 1',
    'event 2',
    'event 3',
  ]);
  const color = await page.locator('h1').evaluate((el) => getComputedStyle(el).color);
  assert.equal(color, 'rgb(107, 58, 31)', 'the stylesheet was served and applied');
  await page.screenshot({ path: shotPath('lib-test-page') });
  await page.close();
});

test('a missing file is a 404', async () => {
  const page = await browser.newPage();
  const response = await page.goto(server.url + '/no-such-file.html');
  assert.equal(response.status(), 404);
  await page.close();
});
