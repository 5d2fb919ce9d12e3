// The contract wording editor in browser mode against the demo workspace: a German notice
// clause without its {notice} placeholder is refused, the first save asks for the notice to be
// ticked, a valid wording is stored as the workspace's own and shown with its status.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, seedDemo, shotPath, signIn, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-wording-e2e-'));
const backendData = path.join(work, 'backend');
const password = 'demo-password-42';
let backend;
let web;
let browser;

before(async () => {
  const apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0']);
  web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', path.join(work, 'web'), '--workspace', 'demo',
  ]);
  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
});

// Signs in unless this browser is signed in already (the tests share one browser).
async function signedIn(page) {
  await page.goto(web.url + '/');
  await page.locator('[data-ks-frame], [data-testid=signin-card]').first().waitFor();
  if (await page.locator('[data-ks-frame]').count()) return;
  await signIn(page, web.url, password);
}

after(async () => {
  await browser?.close();
  await web?.stop();
  await backend?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('own wording is checked, needs the notice once, and then shows as the workspace\'s', async () => {
  const page = await browser.newPage();
  try {
    await signedIn(page);
    await page.goto(web.url + '/settings/contracts?key=contract_consign_c4&lang=de');
    await page.waitForFunction(() => window.htmx);
    const editor = page.getByTestId('ct-editor');
    assert.equal((await editor.getByTestId('ct-status').innerText()).trim(), 'Standard');

    // Without the placeholder the standard German text asks for: refused, naming it.
    await page.getByTestId('ct-body').fill('Die Vereinbarung ist jederzeit kündbar.');
    await page.getByTestId('ct-ack').check();
    await page.getByTestId('ct-save').click();
    await page.getByTestId('ct-error').waitFor();
    assert.match(await page.getByTestId('ct-error').innerText(), /\{notice\}/);

    // A valid wording without the notice ticked: the notice is asked for.
    await page.getByTestId('ct-body').fill('Kündbar von beiden Seiten mit {notice} Frist.');
    await page.getByTestId('ct-save').click();
    await page.getByTestId('ct-notice-error').waitFor();

    await page.getByTestId('ct-ack').check();
    await page.getByTestId('ct-save').click();
    await page.waitForFunction(() =>
      document.querySelector('[data-testid=ct-status]')?.textContent.trim() === 'Your wording');
    assert.equal(await page.getByTestId('ct-body').inputValue(),
      'Kündbar von beiden Seiten mit {notice} Frist.');
    // The notice was acknowledged with the first save and is not asked again.
    assert.equal(await page.getByTestId('ct-ack').count(), 0);
    await page.screenshot({ path: shotPath('contract-wording') });

    // Other languages of the clause still use the standard text.
    await page.goto(web.url + '/settings/contracts?key=contract_consign_c4&lang=en');
    assert.equal((await page.getByTestId('ct-status').innerText()).trim(), 'Standard');
  } finally {
    await page.close();
  }
});

test('invoice number settings are stored cleaned and shown as an example number', async () => {
  const page = await browser.newPage();
  try {
    await signedIn(page);
    await page.goto(web.url + '/settings/invoices');
    await page.waitForFunction(() => window.htmx);
    assert.match(await page.getByTestId('invdoc-example').innerText(), /RE-\d{4}-001/);

    // Payment days out of range are refused in place; nothing is written.
    await page.getByTestId('invdoc-days').fill('400');
    await page.getByTestId('invdoc-save').click();
    await page.getByTestId('invdoc-days-error').waitFor();

    await page.getByTestId('invdoc-days').fill('30');
    await page.getByTestId('invdoc-prefix').fill('R/E 26');
    await page.locator('select[name=digits]').selectOption('4');
    await page.getByTestId('invdoc-save').click();
    await page.waitForFunction(() =>
      /^Example: RE26-\d{4}-0001$/.test(
        document.querySelector('[data-testid=invdoc-example]')?.textContent.trim() ?? ''));
    assert.equal(await page.getByTestId('invdoc-prefix').inputValue(), 'RE26');
    assert.equal(await page.getByTestId('invdoc-days').inputValue(), '30');
  } finally {
    await page.close();
  }
});
