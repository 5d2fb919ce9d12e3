// The browser module served by corvanta-web, in Chromium: it loads as an ES module with its
// labels under the page's content-security policy, and writes and reads the vectors' texts.
// And the vault's life cycle in the demo workspace: the admin switches it on and stores the
// recovery key, a second member joins in another browser, is approved after comparing the
// security code, unlocks and sees the same instruments.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { binDir, launchBrowser, signIn, startDemo, startServer } from './support.mjs';

const vectors = JSON.parse(readFileSync(new URL('../vault/vectors.json', import.meta.url), 'utf8'));
const work = mkdtempSync(path.join(tmpdir(), 'corvanta-vault-'));
let browser;
let server;

before(async () => {
  server = await startServer('corvanta-web-status-preview', [
    '--state', 'access-restricted', '--listen', '127.0.0.1:0', '--data', work,
  ]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the served module seals and opens the vectors in Chromium', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url);
  const result = await page.evaluate(async (v) => {
    const m = await import('/assets/vault/vault.js');
    const out = { link: [], opened: [], sealed: [], refused: [] };
    for (const f of v.link.fields) {
      out.link.push(await m.sealLinkField(v.tenantId, v.link.key, v.link.scope, f.field, f.value,
        m.fromBase64url(f.iv)));
      out.opened.push(await m.openLinkField(v.tenantId, v.link.key, v.link.scope, f.field, f.text));
    }
    const { d, ...recipient } = v.sealed.recipient;
    for (const f of v.sealed.fields) {
      out.sealed.push(await m.sealField(v.tenantId, recipient,
        { table: f.table, column: f.column, rowId: f.rowId }, f.value,
        { ephemeral: f.ephemeral, iv: m.fromBase64url(f.iv) }));
    }
    for (const { jwk } of v.errors.publicJwks) {
      try {
        await m.sealField(v.tenantId, jwk, { table: 't', column: 'c' }, 1);
        out.refused.push('no error');
      } catch (e) {
        out.refused.push(e.code);
      }
    }
    return out;
  }, vectors);
  assert.deepEqual(result.link, vectors.link.fields.map((f) => f.text));
  assert.deepEqual(result.opened, vectors.link.fields.map((f) => f.value));
  assert.deepEqual(result.sealed, vectors.sealed.fields.map((f) => f.text));
  assert.deepEqual(result.refused, vectors.errors.publicJwks.map(() => 'bad-public-key'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('switching the vault on, joining on a second browser and seeing the same instruments', async () => {
  const demo = await startDemo('vault');
  let second;
  try {
    // The demo's second member, a staff account with its own password.
    execFileSync(path.join(binDir(), 'corvanta-backend'), [
      'admin', 'create-user', '--tenant', 'demo', '--email', 'staff@demo.example', '--role', 'Staff',
      '--name', 'Demo Staff', '--data', demo.backendData,
    ], { input: demo.password + '\n' });
    const errors = [];
    const admin = await demo.browser.newPage();
    admin.on('pageerror', (e) => errors.push(String(e)));
    await signIn(admin, demo.web.url, demo.password);
    await admin.goto(demo.web.url + '/settings/encryption');
    await admin.getByTestId('vault-passphrase').fill('admin vault pass');
    await admin.getByTestId('vault-repeat').fill('admin vault pass');
    await admin.getByTestId('vault-setup').click();

    // The recovery key waits for the acknowledgement, and is still there after a reload.
    const key = (await admin.getByTestId('vault-recovery-key-text').textContent()).trim();
    assert.match(key, /^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
    await admin.waitForFunction(() => document.querySelector('[data-testid="vault-recovery-done"]')?.disabled);
    await admin.reload();
    assert.equal((await admin.getByTestId('vault-recovery-key-text').textContent()).trim(), key);
    await admin.getByTestId('vault-recovery-ack').check();
    await admin.getByTestId('vault-recovery-done').click();
    await admin.getByTestId('vault-recovery').waitFor({ state: 'detached' });
    await admin.getByTestId('vault-unlocked').waitFor();

    // The second member joins in a browser of its own.
    second = await launchBrowser();
    const staff = await second.newPage();
    staff.on('pageerror', (e) => errors.push(String(e)));
    await signIn(staff, demo.web.url, demo.password, 'staff@demo.example');
    await staff.goto(demo.web.url + '/settings/encryption');
    await staff.getByTestId('vault-passphrase').fill('staff vault pass');
    await staff.getByTestId('vault-repeat').fill('staff vault pass');
    await staff.getByTestId('vault-join').click();
    await staff.getByTestId('vault-pending').waitFor();
    const code = (await staff.getByTestId('vault-own-code').textContent()).trim();

    // The admin compares the code the member reads out and releases the key.
    await admin.reload();
    const waiting = admin.locator('[data-testid="vault-member"][data-pending="1"]');
    await waiting.getByTestId('vault-approve-code').fill(code);
    await waiting.getByTestId('vault-approve').click();
    await waiting.waitFor({ state: 'detached' });

    await staff.goto(demo.web.url + '/settings/encryption');
    await staff.getByTestId('vault-passphrase').fill('staff vault pass');
    await staff.getByTestId('vault-unlock').click();
    await staff.getByTestId('vault-unlocked').waitFor();
    assert.equal(await staff.getByTestId('vault-key-code-shown').textContent(),
      await admin.getByTestId('vault-key-code-shown').textContent());

    const stockIds = async (page) => {
      await page.goto(demo.web.url + '/stock');
      await page.locator('.ks-stock-row').first().waitFor();
      return (await page.locator('.ks-stock-row').evaluateAll((rows) => rows.map((r) => r.dataset.id))).sort();
    };
    const seen = await stockIds(admin);
    assert.ok(seen.length > 0);
    assert.deepEqual(await stockIds(staff), seen);
    assert.deepEqual(errors, []);
  } finally {
    await second?.close();
    await demo.stop();
  }
});
