// The offline copy and the outbox in browser mode (`corvanta-web --offline-copy`), with a relay
// between corvanta-web and the backend that the test cuts: offline, an instrument is edited
// and a contact created; meanwhile a second device changes the same field. Back online the
// contact arrives once, the edit waits in the sync review, and "Use my value" sends it once.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, shotPath, signIn, startDemo, startServer } from './support.mjs';

let demo;
let other; // a second device: its own corvanta-web straight on the backend
let otherBrowser;

before(async () => {
  demo = await startDemo('offline', { relay: true, webArgs: ['--offline-copy'] });
  other = await startServer('corvanta-web', [
    '--backend', demo.backend.url, '--apikey', demo.apikey, '--listen', '127.0.0.1:0',
    '--data', mkdtempSync(path.join(demo.work, 'web-other-')), '--workspace', 'demo',
  ]);
  otherBrowser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
});

after(async () => {
  await otherBrowser?.close();
  await other?.stop();
  await demo?.stop();
});

// The header's offline/outbox line reaching `state` (it asks every few seconds).
async function statusReaches(page, state) {
  await page.locator(`#ks-sync-status[data-state="${state}"]`).waitFor({ state: 'attached', timeout: 90000 });
}

async function editName(page, url, id, name) {
  await page.goto(`${url}/instrument/${id}`);
  await page.getByTestId('instrument-page').waitFor();
  await page.getByTestId('instr-edit').click();
  await page.getByTestId('instr-instrumentName').fill(name);
  await page.getByTestId('instr-save').click();
}

test('edits made offline arrive once, and a conflicting edit opens the sync review', async () => {
  const [tenant] = await demo.rest('tenants?slug=eq.demo&select=id');
  const [made] = await demo.rest('instruments', {
    method: 'POST',
    headers: { Prefer: 'return=representation' },
    body: JSON.stringify({
      tenant_id: tenant.id, stock_no: 'OFF-1', maker: 'Gand', status: 'Showroom', instrument_name: 'Before',
    }),
  });
  const id = made.id;

  const page = await demo.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, demo.web.url, demo.password);

  // Settings → Offline: read and edit; it takes effect with the next page.
  await page.goto(demo.web.url + '/settings/offline');
  await page.getByTestId('offline-mode-write').check();
  await page.getByLabel('Notifications').getByText('Takes effect after reloading.').waitFor();
  // Online, the copy takes the tables in.
  for (const where of ['/stock', '/contacts', `/instrument/${id}`]) {
    await page.goto(demo.web.url + where);
    await page.locator('[data-ks-frame]').waitFor();
  }
  await statusReaches(page, 'sent');

  // Offline: the edit and the new contact wait on this device.
  demo.relay.cut();
  await editName(page, demo.web.url, id, 'The Lark');
  await statusReaches(page, 'waiting');
  await page.goto(demo.web.url + '/contacts?open=new');
  const dialog = page.getByTestId('new-contact-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('contact-name').fill('Olga Offline');
  await dialog.getByTestId('contact-create').click();
  await dialog.waitFor({ state: 'detached' });
  await page.goto(demo.web.url + '/sync');
  await page.getByTestId('sync-waiting').nth(1).waitFor();
  await statusReaches(page, 'waiting');
  assert.match(await page.getByTestId('sync-status').textContent(), /No connection · 2 changes waiting/);
  await page.screenshot({ path: shotPath('offline-waiting'), fullPage: true });

  // Meanwhile another device renames the same instrument.
  const second = await otherBrowser.newPage();
  await signIn(second, other.url, demo.password);
  await editName(second, other.url, id, 'The Nightingale');
  await second.getByText('Instrument updated').waitFor();

  // Back online: the contact arrives, the edit asks; nothing is overwritten meanwhile.
  demo.relay.restore();
  await page.getByTestId('sync-send-now').click();
  await statusReaches(page, 'decision');
  await page.goto(demo.web.url + '/sync');
  const conflict = page.getByTestId('sync-conflict');
  await conflict.waitFor();
  assert.equal(await conflict.getByTestId('sync-mine').textContent(), 'The Lark');
  assert.equal(await conflict.getByTestId('sync-server').textContent(), 'The Nightingale');
  const [meanwhile] = await demo.rest(`instruments?id=eq.${id}&select=instrument_name`);
  assert.equal(meanwhile.instrument_name, 'The Nightingale');
  await page.screenshot({ path: shotPath('offline-sync-review'), fullPage: true });

  await conflict.getByTestId('sync-keep-mine').click();
  await conflict.waitFor({ state: 'detached' });
  await statusReaches(page, 'sent');

  const contacts = await demo.rest('contacts?name=eq.Olga%20Offline&select=id');
  assert.equal(contacts.length, 1);
  const instruments = await demo.rest('instruments?stock_no=eq.OFF-1&select=instrument_name');
  assert.deepEqual(instruments, [{ instrument_name: 'The Lark' }]);
  assert.deepEqual(errors, []);
});
