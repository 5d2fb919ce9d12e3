// The browser module served by corvanta-web, in Chromium: it loads as an ES module with its
// labels under the page's content-security policy, and writes and reads the vectors' texts.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startServer } from './support.mjs';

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
