// The status pages of the route table, each with a fixed sign-in state, and the error view.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, shotPath, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-web-status-'));
let browser;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

async function withState(state, fn) {
  const server = await startServer('corvanta-web-status-preview', [
    '--state', state, '--listen', '127.0.0.1:0', '--data', mkdtempSync(path.join(work, 'd-')),
  ]);
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Status codes of 4xx/5xx pages are logged by Chromium too; anything else is a fault.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  try {
    await fn(page, server.url);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.stop();
  }
}

test('access restricted', () => withState('access-restricted', async (page, url) => {
  await page.goto(url + '/stock');
  await page.getByRole('heading', { name: 'Access restricted' }).waitFor();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  await page.screenshot({ path: shotPath('web-status-access-restricted') });
}));

test('pending shows the account address', () => withState('pending', async (page, url) => {
  await page.goto(url + '/dashboard');
  await page.getByRole('heading', { name: 'Access pending' }).waitFor();
  await page.getByText('anna.berger@example.com').waitFor();
  await page.screenshot({ path: shotPath('web-status-pending') });
}));

test('a client without instruments gets the no-instruments page', () => withState('no-instruments', async (page, url) => {
  for (const p of ['/stock', '/contacts/4', '/']) {
    await page.goto(url + p);
    await page.getByRole('heading', { name: 'No instruments yet' }).waitFor();
  }
  await page.screenshot({ path: shotPath('web-status-no-instruments') });
}));

test('load failed: one retry at a time, then "Still no answer."', () => withState('load-failed', async (page, url) => {
  await page.goto(url + '/stock');
  await page.getByRole('heading', { name: 'Your account could not be loaded' }).waitFor();
  assert.equal(await page.getByText('Still no answer.', { exact: false }).count(), 0);
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByText('Still no answer. Wait a moment and try again, or sign out and back in.').waitFor();
  await page.screenshot({ path: shotPath('web-status-load-failed') });
}));

test('wait view while the sign-in state loads', () => withState('loading', async (page, url) => {
  await page.goto(url + '/stock');
  await page.locator('.spinner').waitFor();
  await page.screenshot({ path: shotPath('web-status-wait') });
}));

test('permission notice and error view inside the application', () => withState('staff', async (page, url) => {
  await page.goto(url + '/new-approval');
  await page.getByRole('heading', { name: 'You don’t have permission for this' }).waitFor();
  await page.screenshot({ path: shotPath('web-status-permission') });
  const failed = await page.goto(url + '/contacts');
  assert.equal(failed.status(), 500);
  await page.getByRole('heading', { name: 'Something went wrong' }).waitFor();
  await page.getByText('JWT expired while reading contacts').waitFor();
  await page.screenshot({ path: shotPath('web-error-view') });
  // "Reload page" reloads once, on request only.
  await page.getByRole('link', { name: 'Reload page' }).click();
  await page.getByRole('heading', { name: 'Something went wrong' }).waitFor();
  // A guard that replaces the address: /requests ends at /inbox (not built: not found).
  await page.goto(url + '/requests');
  await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/inbox');
  const entries = await page.evaluate(() => history.length);
  assert.ok(entries <= 5, `history length ${entries}`);
}));
