// The provenance seal in browser mode with a local time-stamping authority: an entry is added,
// the file sealed, the seal record downloaded and checked with unzip and OpenSSL against the
// authority's root certificate; a later entry makes the seal "changed" and the record is no
// longer offered.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { signIn, startDemo } from './support.mjs';

let demo;

before(async () => {
  demo = await startDemo('seal', { tsa: true });
});

after(async () => demo?.stop());

async function addEntry(page, year, title) {
  await page.getByTestId('prov-form').locator('summary').click();
  await page.getByTestId('prov-year').fill(year);
  await page.getByTestId('prov-title').fill(title);
  await page.getByTestId('prov-save').click();
  await page.getByTestId('prov-row').filter({ hasText: title }).waitFor();
}

test('a sealed provenance file downloads as a record that OpenSSL verifies', async () => {
  const page = await demo.browser.newPage();
  await signIn(page, demo.web.url, demo.password);
  const [instrument] = await demo.rest('instruments?select=id,stock_no&deleted_at=is.null&order=stock_no&limit=1');
  await page.goto(`${demo.web.url}/instrument/${instrument.id}`);
  await addEntry(page, '1901', 'Bought from the maker');

  await page.getByTestId('seal-set').click();
  await page.getByText('Seal set').waitFor();
  await page.getByTestId('seal-state').filter({ hasText: 'Unchanged since the seal' }).waitFor();
  assert.equal(await page.getByTestId('seal-download-changed').count(), 0);

  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('seal-download').click()]);
  assert.match(download.suggestedFilename(), /^seal-.+-\d{4}-\d{2}-\d{2}\.zip$/);
  const dir = mkdtempSync(path.join(demo.work, 'record-'));
  const zip = path.join(dir, download.suggestedFilename());
  await download.saveAs(zip);
  execFileSync('unzip', ['-q', zip, '-d', dir]);
  const names = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n').sort();
  assert.deepEqual(names, ['README.txt', 'provenance-file.json', 'seal.json', 'seal.tsr', 'tsa-certificate.pem']);

  const file = readFileSync(path.join(dir, 'provenance-file.json'));
  const facts = JSON.parse(readFileSync(path.join(dir, 'seal.json'), 'utf8'));
  assert.equal(facts.digest_sha256, createHash('sha256').update(file).digest('hex'));
  assert.equal(facts.entries, 1);
  assert.equal(facts.contains_owners, true);
  assert.match(file.toString('utf8'), /Bought from the maker/);
  // The reply verifies against the file with the authority's root certificate.
  const verified = execFileSync('openssl', ['ts', '-verify', '-data', path.join(dir, 'provenance-file.json'),
    '-in', path.join(dir, 'seal.tsr'), '-CAfile', demo.tsaCaFile, '-untrusted', path.join(dir, 'tsa-certificate.pem')],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  assert.match(verified, /Verification: OK/);

  // A new entry changes the file: the seal says so and the record is no longer offered, and
  // asking for it anyway gives no ZIP.
  await addEntry(page, '1950', 'Exhibited in Cremona');
  await page.getByTestId('seal-state').filter({ hasText: 'Changed since the seal' }).waitFor();
  await page.getByTestId('seal-download-changed').waitFor();
  assert.equal(await page.getByTestId('seal-download').count(), 0);
  const stale = await page.request.get(`${demo.web.url}/_app/instrument/seal-record?id=${instrument.id}`);
  assert.doesNotMatch(stale.headers()['content-type'] || '', /zip/);
});
