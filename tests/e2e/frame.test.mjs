// The dealer frame in browser mode against a real backend: the language choice (it holds over a
// reload and follows the account to a second browser on another device), the navigation
// preferences, the layouts by window width, shortcuts and Escape, and screenshots of the frame
// in English, German, Japanese and Russian.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { binDir, launchBrowser, seedDemo, shotPath, signIn, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-frame-e2e-'));
const backendData = path.join(work, 'backend');
const password = 'demo-password-42';
let backend;
let apikey;
const started = [];
const browsers = [];

// One corvanta-web with its own device storage: a device of its own.
async function startDevice() {
  const data = mkdtempSync(path.join(work, 'device-'));
  const web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0', '--data', data,
    '--workspace', 'demo',
  ]);
  started.push(web);
  return web;
}

async function browser(options) {
  const b = await launchBrowser(options);
  browsers.push(b);
  return b;
}

async function chooseLanguage(page, code, shot = '') {
  await page.getByTestId('workspace-menu-button').click();
  await page.getByTestId('language-entry').click();
  await page.getByTestId('language-dialog').waitFor();
  if (shot) await page.screenshot({ path: shotPath(shot) });
  await Promise.all([
    page.waitForEvent('load'),
    page.getByTestId(`lang-${code}`).click(),
  ]);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

before(async () => {
  apikey = seedDemo(backendData, password);
  execFileSync(path.join(binDir(), 'corvanta-backend'), ['admin', 'create-user', '--data', backendData,
    '--tenant', 'demo', '--email', 'staff@demo.example', '--role', 'Staff', '--name', 'Clara Stein'],
  { input: password + '\n', encoding: 'utf8' });
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0']);
});

after(async () => {
  for (const b of browsers) await b.close();
  for (const s of started) await s.stop();
  await backend?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the language holds over a reload and follows the account to another device', async () => {
  const deviceA = await startDevice();
  const first = await browser();
  const page = await first.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, deviceA.url, password);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await page.locator('.ks-frame-topnav').getByRole('link', { name: 'Stock' }).waitFor();
  await page.screenshot({ path: shotPath('frame-en') });

  await chooseLanguage(page, 'de', 'frame-language-picker');
  await page.locator('.ks-frame-topnav').getByRole('link', { name: 'Bestand' }).waitFor();
  await page.reload();
  await page.locator('.ks-frame-topnav').getByRole('link', { name: 'Bestand' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  await page.screenshot({ path: shotPath('frame-de') });

  // Another device (its own storage, a browser asking for English) signs in as the same
  // account: the account's choice wins.
  const deviceB = await startDevice();
  const second = await browser();
  const other = await second.newPage();
  await signIn(other, deviceB.url, password);
  await other.waitForFunction(() => document.documentElement.lang === 'de');
  await other.locator('.ks-frame-topnav').getByRole('link', { name: 'Bestand' }).waitFor();

  for (const code of ['ja', 'ru']) {
    await chooseLanguage(page, code);
    await page.screenshot({ path: shotPath(`frame-${code}`) });
    await page.getByTestId('workspace-menu-button').click();
    await page.getByTestId('workspace-menu').waitFor();
    await page.screenshot({ path: shotPath(`frame-${code}-workspace-menu`) });
    await page.keyboard.press('Escape');
  }
  await chooseLanguage(page, 'en');
  // The second browser follows once it looks again (mount of a new page load).
  await other.reload();
  await other.waitForFunction(() => document.documentElement.lang === 'en');
  assert.deepEqual(errors, []);
  await page.close();
  await other.close();
});

test('navigation preferences: moved entries, a refused change, and the layouts', async () => {
  const device = await startDevice();
  const b = await browser();
  const page = await b.newPage();
  await signIn(page, device.url, password, 'staff@demo.example');
  const topnav = page.locator('.ks-frame-topnav');
  await topnav.getByRole('link', { name: 'Sales' }).waitFor();
  // A second window of the same browser, left open without focus.
  const side = await b.newPage();
  await side.goto(device.url + '/stock');
  const sideNav = side.locator('.ks-frame-topnav');
  await sideNav.getByRole('link', { name: 'Sales' }).waitFor();
  await page.bringToFront();

  await page.getByTestId('workspace-menu-button').click();
  await page.getByTestId('customise-entry').click();
  await page.locator('#ks-c-sales-workspace').click();
  await page.locator('#ks-c-sales-workspace[aria-pressed=true]').waitFor();
  // The other window catches up at once: Sales has left its top bar.
  await sideNav.getByRole('link', { name: 'Sales' }).waitFor({ state: 'detached' });
  await side.close();
  await page.screenshot({ path: shotPath('frame-customise') });
  // Every main entry but one off, then that one: refused.
  for (const key of ['showroom', 'stock', 'inbox', 'loans', 'consign']) {
    await page.locator(`#ks-c-${key}-off`).click();
    await page.locator(`#ks-c-${key}-off[aria-pressed=true]`).waitFor();
  }
  await page.locator('#ks-c-market-off').click();
  await page.locator('.ks-frame-customise .ks-frame-note').waitFor();
  assert.equal(await page.locator('#ks-c-market-bar').getAttribute('aria-pressed'), 'true');
  await page.keyboard.press('Escape');

  await page.reload();
  assert.deepEqual(await topnav.getByRole('link').allTextContents(), ['ZeltoMarket']);
  await page.getByTestId('workspace-menu-button').click();
  await page.getByTestId('workspace-menu').getByRole('link', { name: 'Sales' }).waitFor();
  await page.keyboard.press('Escape');

  // Back to the defaults for the layout checks.
  await page.getByTestId('workspace-menu-button').click();
  await page.getByTestId('customise-entry').click();
  await page.locator('.ks-frame-custom-reset').first().click();
  await page.locator('#ks-c-stock-bar[aria-pressed=true]').waitFor();
  await page.keyboard.press('Escape');
  await page.reload();
  await topnav.getByRole('link', { name: 'Stock' }).waitFor();

  // Shortcuts: g then s goes to the stock; Escape there stays; Escape below it goes back.
  await page.goto(device.url + '/consignment/42');
  await page.locator('[data-ks-frame]').waitFor();
  await page.keyboard.press('g');
  await page.keyboard.press('s');
  await page.waitForURL((u) => u.pathname === '/stock');
  await page.keyboard.press('Escape');
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).pathname, '/stock');
  await page.goto(device.url + '/consignment/42');
  await page.locator('[data-ks-frame]').waitFor();
  await page.keyboard.press('Escape');
  await page.waitForURL((u) => u.pathname === '/stock');

  for (const [width, name, visible] of [[500, 'phone', '.ks-frame-tabbar'], [800, 'menu', '.ks-frame-sheet-toggle']]) {
    await page.setViewportSize({ width, height: 760 });
    await page.locator(visible).waitFor();
    await page.screenshot({ path: shotPath(`frame-${name}`) });
  }
  await page.close();
});

test('the phone menu switches light and dark; the device and other windows keep it', async () => {
  const device = await startDevice();
  const b = await browser({ viewport: { width: 420, height: 820 } });
  const page = await b.newPage();
  await page.emulateMedia({ colorScheme: 'light' });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, device.url, password);
  const other = await b.newPage();
  await other.emulateMedia({ colorScheme: 'light' });
  await other.goto(device.url + '/stock');
  await other.locator('[data-ks-frame]').waitFor();
  await page.bringToFront();

  const isDark = (p) => p.evaluate(() => document.documentElement.classList.contains('dark'));
  assert.equal(await isDark(page), false);
  await page.locator('[popovertarget=ks-phonemenu]').click();
  const toggle = page.getByTestId('theme-toggle');
  assert.equal(await toggle.innerText(), 'Dark appearance');
  const stored = (p) => p.waitForResponse((r) => r.url().endsWith('/_app/appearance/theme') && r.status() === 204);
  // The change asks for the small confirmation sound (it plays only where sounds are on).
  await page.evaluate(() => {
    const tick = window.corvoToasts.tick;
    window.__ticks = 0;
    window.corvoToasts.tick = () => { window.__ticks += 1; tick(); };
  });
  let storing = stored(page);
  await toggle.click();
  await storing;
  assert.equal(await page.evaluate(() => window.__ticks), 1);
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  await other.waitForFunction(() => document.documentElement.classList.contains('dark'));
  await page.waitForFunction(() => !document.documentElement.classList.contains('ks-wave'));
  await page.screenshot({ path: shotPath('frame-phone-dark') });

  // The device remembers it: the first frame of a reload is already dark.
  await page.reload();
  await page.locator('[data-ks-frame]').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.corvoTheme), 'dark');
  assert.equal(await isDark(page), true);

  // And back to light, here and in the other window.
  await page.locator('[popovertarget=ks-phonemenu]').click();
  assert.equal(await toggle.innerText(), 'Light appearance');
  await page.waitForTimeout(400); // the menu fades in
  await page.screenshot({ path: shotPath('frame-phone-dark-menu') });
  storing = stored(page);
  await toggle.click();
  await storing;
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  await other.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  await page.reload();
  await page.locator('[data-ks-frame]').waitFor();
  assert.equal(await isDark(page), false);
  assert.deepEqual(errors, []);
  await page.close();
  await other.close();
});
