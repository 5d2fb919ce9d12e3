// A consignment's life through the pages against the demo workspace: a new agreement with a
// new owner and two instruments in two currencies (a commission out of range first), the
// owner and the dealer signing on this device, the contract PDF read back with pdftotext,
// extension, ending and return to the owner, and the list. Screenshots go to build/e2e-shots/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { shotPath, signIn, startDemo } from './support.mjs';

let demo;

before(async () => {
  demo = await startDemo('consignments');
});

after(async () => {
  await demo?.stop();
});

async function draw(page, testId) {
  const box = await page.getByTestId(testId).boundingBox();
  await page.mouse.move(box.x + 20, box.y + 40);
  await page.mouse.down();
  for (let i = 1; i <= 12; i++) await page.mouse.move(box.x + 20 + i * 25, box.y + 40 + (i % 3) * 25);
  await page.mouse.up();
}

test('an agreement is made, signed, extended, ended and returned through the pages', async () => {
  const [tenant] = await demo.rest('tenants?select=id');
  const instrument = (stockNo, price, currency) => demo.rest('instruments', {
    method: 'POST',
    headers: { Prefer: 'return=representation' },
    body: JSON.stringify({ tenant_id: tenant.id, stock_no: stockNo, maker: 'Testore', type: 'Violin', status: 'Showroom', price_amount: price, price_currency: currency }),
  });
  const [violin] = await instrument('CV-100', 12500, 'GBP');
  await instrument('CV-101', 8000, 'EUR');

  const page = await demo.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, demo.web.url, demo.password);

  await page.goto(demo.web.url + '/new-consignment');
  await page.getByTestId('consign-new-owner-name').fill('Olga Owner');
  await page.getByTestId('consign-new-owner-email').fill('olga@owner.example');
  await page.getByTestId('consign-pick-CV-100').check();
  await page.getByTestId('consign-pick-CV-101').check();
  await page.getByTestId('consign-place').fill('London');
  // A commission out of range is a field error; nothing is written, the owner neither.
  await page.getByTestId('consign-commission').fill('100.5');
  await page.getByTestId('consign-create').click();
  await page.getByTestId('consign-errors').getByText('A number from 0 to 100').waitFor();
  assert.equal((await demo.rest('contacts?select=id&name=eq.Olga%20Owner')).length, 0);
  assert.equal((await demo.rest('consignment_agreements?select=id')).length, 0);

  await page.getByTestId('consign-commission').fill('20');
  await page.getByTestId('consign-create').click();
  await page.getByTestId('consignment-page').waitFor();
  const number = (await page.getByTestId('consignment-number').textContent()).trim();
  assert.match(number, /^C-\d{4}-\d{3}$/);
  const totals = await page.getByTestId('consignment-totals').textContent();
  assert.match(totals, /10,000/);
  assert.match(totals, /6,400/);
  await page.getByTestId('consignment-converted').waitFor();
  // The instruments carry their owner; the owner has a portal account as Owner.
  const [tagged] = await demo.rest(`instruments?select=owner,owner_email&id=eq.${violin.id}`);
  assert.equal(tagged.owner, 'Olga Owner');
  const [account] = await demo.rest('zelto_users?select=role&email=eq.olga@owner.example');
  assert.equal(account.role, 'Owner');

  // Signing on this device: the server stamps when and how.
  await draw(page, 'signature-pad-owner');
  await page.getByTestId('signature-send-owner').click();
  await page.getByTestId('consignment-owner-signed').getByText('Signed in person').waitFor();
  await draw(page, 'signature-pad-dealer');
  await page.getByTestId('signature-send-dealer').click();
  await page.getByTestId('consignment-signed').getByText('Signed (Owner)').waitFor();
  const [row] = await demo.rest('consignment_agreements?select=signed_at,signed_via,signature_path');
  assert.equal(row.signed_via, 'device');
  assert.ok(row.signed_at);
  await page.screenshot({ path: shotPath('consignment-signed') });

  // The contract document, as printed.
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('consignment-download').click()]);
  const file = path.join(demo.work, 'contract.pdf');
  await download.saveAs(file);
  const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
  assert.match(text, new RegExp(number));
  assert.match(text, /Olga Owner/);
  assert.match(text, /CV-100/);
  assert.match(text, /CV-101/);
  assert.match(text, /London/);

  await page.getByTestId('consignment-extend-date').fill('2030-06-30');
  await page.getByTestId('consignment-extend-submit').click();
  await page.getByTestId('consignment-period').getByText(/2030/).waitFor();

  await page.getByTestId('consignment-end').click();
  await page.getByTestId('consignment-status').getByText('Ended').waitFor();
  await page.getByTestId('consignment-return').click();
  await page.getByTestId('consignment-status').getByText('Returned').waitFor();
  const [back] = await demo.rest(`instruments?select=status&id=eq.${violin.id}`);
  assert.equal(back.status, 'Returned to Owner');

  await page.goto(demo.web.url + '/consign');
  await page.getByTestId('consign-row').filter({ hasText: number }).getByTestId('consign-row-status').getByText('Returned').waitFor();
  await page.screenshot({ path: shotPath('consignments-list') });
  assert.deepEqual(errors, []);
  await page.close();
});
