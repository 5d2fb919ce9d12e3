// A consignment's life through the pages against the demo workspace: a new agreement with a
// new owner and two instruments in two currencies (a commission out of range first), the
// preview with the dealer's signature and the identity photo, the owner and the dealer signing
// on this device, the contract PDF read back with pdftotext, the list's owner chips, tabs and
// search kept for the window, the dashboard's consignment tile, the owner's contact kept while
// the agreement runs, the contract in another language and layout, extension, ending and return
// to the owner; and the quick agreement for an owner's consigned pieces. Screenshots go to
// build/e2e-shots/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { holdDown, shotPath, signIn, startDemo } from './support.mjs';

let demo;

before(async () => {
  demo = await startDemo('consignments');
});

after(async () => {
  await demo?.stop();
});

async function draw(page, testId) {
  await page.getByTestId(testId).scrollIntoViewIfNeeded();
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
  await page.screenshot({ path: shotPath('new-consignment'), fullPage: true });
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

  // The preview shows the contract as printed; its last step waits for the dealer's signature.
  const agreementUrl = page.url();
  await page.getByTestId('consignment-preview').click();
  await page.getByTestId('consign-preview-contract').getByText(number).waitFor();
  await page.getByTestId('consign-preview-contract').getByText('Olga Owner').first().waitFor();
  const finish = page.getByTestId('consign-preview-finish');
  assert.equal((await finish.textContent()).trim(), 'Send to Olga for signing');
  assert.ok(await finish.isDisabled());
  await draw(page, 'signature-pad-dealer');
  await page.getByTestId('signature-send-dealer').click();
  await page.getByTestId('consign-preview-dealer-signature').locator('img').waitFor();
  assert.ok(await page.getByTestId('consign-preview-finish').isEnabled());
  // Once the dealer has signed, the owner's identity document is photographed (any real image).
  const photo = await page.screenshot({ clip: { x: 0, y: 0, width: 64, height: 40 } });
  await page.getByTestId('consign-id-photo').setInputFiles({ name: 'id.png', mimeType: 'image/png', buffer: photo });
  await page.getByTestId('consign-id-photo-kept').waitFor();
  const [withPhoto] = await demo.rest('consignment_agreements?select=id_photo_url,id_photo_captured_at');
  assert.match(withPhoto.id_photo_url, /\/id-photos\//);
  assert.ok(withPhoto.id_photo_captured_at);
  await page.screenshot({ path: shotPath('consignment-preview') });
  await page.goto(agreementUrl);

  // Signing on this device: the server stamps when and how.
  await draw(page, 'signature-pad-owner');
  await page.getByTestId('signature-send-owner').click();
  await page.getByTestId('consignment-owner-signed').getByText('Signed in person').waitFor();
  await draw(page, 'signature-pad-dealer');
  await page.getByTestId('signature-send-dealer').click();
  await page.getByTestId('consignment-signed').getByText('Signed (Owner)').waitFor();
  const [row] = await demo.rest('consignment_agreements?select=id,signed_at,signed_via,signature_path');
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
  assert.match(text, /Identity document/i);
  // Each item's price in its own currency.
  assert.match(text, /£\s?12,500/, text);
  assert.match(text, /€\s?8,000/, text);

  // The list while the instruments are out on consignment: the owner's chip, the search and
  // the tab are kept for this window.
  // Consigned pieces in stock (the demo workspace has some of its own) and their owners.
  const pieces = (await demo.rest('instruments?select=owner,status,is_demo&deleted_at=is.null'))
    .filter((i) => !i.is_demo && (i.owner || '').trim() && !['Sold', 'Returned to Owner', 'In Preparation', 'External'].includes(i.status));
  const owners = new Set(pieces.map((i) => i.owner.trim())).size;
  await page.goto(demo.web.url + '/consign');
  await page.getByTestId('consign-counts').getByText(`: ${pieces.length} · owners: ${owners}`).waitFor();
  await page.getByTestId('consign-owner-chip').filter({ hasText: 'Olga Owner' }).locator('.ks-count').getByText('2').waitFor();
  await page.getByTestId('consign-owner-chip').filter({ hasText: 'Olga Owner' }).click();
  await page.getByTestId('consign-owner-pdf').waitFor();
  await page.getByTestId('consign-search').fill('cv-101');
  await page.getByTestId('consign-instrument-row').filter({ hasText: 'CV-101' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=consign-instrument-row]').length === 1);
  await page.getByTestId('consign-tab-agreements').click();
  await page.getByTestId('consign-row').filter({ hasText: number }).waitFor();
  await page.reload();
  assert.equal(await page.getByTestId('consign-search').inputValue(), 'cv-101');
  await page.getByTestId('consign-row').filter({ hasText: number }).waitFor();
  assert.equal(await page.getByTestId('consign-owner-chip').filter({ hasText: 'Olga Owner' }).getAttribute('aria-pressed'), 'true');
  // Clicking the chosen owner again clears the choice.
  await page.getByTestId('consign-owner-chip').filter({ hasText: 'Olga Owner' }).click();
  await page.getByTestId('consign-owner-actions').waitFor({ state: 'detached' });
  await page.getByTestId('consign-search').fill('');
  await page.getByTestId('consign-tab-instruments').click();
  await page.getByTestId('consign-instrument-row').nth(1).waitFor();
  await page.screenshot({ path: shotPath('consignments-owners') });

  // The dashboard's consignment tile: the consigned pieces in stock and the one running agreement.
  await page.goto(demo.web.url + '/dashboard');
  assert.equal((await page.getByTestId('dash-consign-items').textContent()).trim(), String(pieces.length));
  assert.equal((await page.getByTestId('dash-consign-active').textContent()).trim(), 'Active agreements: 1 · owners: 1');
  await page.getByTestId('dash-consign-owners').getByText('Olga Owner').waitFor();

  // The owner of a running consignment stays in the address book.
  const [olga] = await demo.rest('contacts?select=id&email=eq.olga@owner.example');
  await page.goto(demo.web.url + '/contacts/' + olga.id);
  await holdDown(page, page.getByTestId('hold-delete'), 2000);
  await page.getByText('Finish the current loan or consignment first.').waitFor();
  const [kept] = await demo.rest(`contacts?select=deleted_at&id=eq.${olga.id}`);
  assert.equal(kept.deleted_at, null);

  // The contract in another language and layout, saved with the agreement.
  await page.goto(demo.web.url + '/consignment/' + row.id);
  await page.getByTestId('contract-language').selectOption('de');
  await page.getByTestId('contract-layout').selectOption('compact');
  await page.getByTestId('consignment-save').click();
  await page.getByText('Contract generated and saved').waitFor();
  const [chosen] = await demo.rest(`consignment_agreements?select=contract_language,layout&id=eq.${row.id}`);
  assert.deepEqual(chosen, { contract_language: 'de', layout: 'compact' });
  const [german] = await Promise.all([page.waitForEvent('download'), page.getByTestId('consignment-download').click()]);
  const germanFile = path.join(demo.work, 'contract-de.pdf');
  await german.saveAs(germanFile);
  assert.match(execFileSync('pdftotext', ['-layout', germanFile, '-'], { encoding: 'utf8' }), /Kommissionsvertrag/);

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
  await page.getByTestId('consign-tab-agreements').click();
  await page.getByTestId('consign-row').filter({ hasText: number }).getByTestId('consign-row-status').getByText('Returned').waitFor();
  await page.screenshot({ path: shotPath('consignments-list') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the quick agreement makes one owner\'s agreement and its contract in one step', async () => {
  const [tenant] = await demo.rest('tenants?select=id');
  await demo.rest('instruments', {
    method: 'POST',
    body: JSON.stringify({ tenant_id: tenant.id, stock_no: 'QA-1', maker: 'Gagliano', type: 'Cello', status: 'Showroom', price_amount: 40000, price_currency: 'EUR', owner: 'Piet Quick', owner_email: 'piet@quick.example' }),
  });
  const page = await demo.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // The window may still be signed in from the test before.
  await page.goto(demo.web.url + '/consign');
  if (await page.getByTestId('signin-card').isVisible()) {
    await signIn(page, demo.web.url, demo.password);
    await page.goto(demo.web.url + '/consign');
  }
  await page.getByTestId('consign-owner-chip').filter({ hasText: 'Piet Quick' }).click();
  await page.getByTestId('consign-quick').click();
  await page.getByTestId('consign-quick-instruments').getByText('QA-1').waitFor();
  await page.getByTestId('consign-quick-place').fill('Cremona');
  await page.getByTestId('contract-language').selectOption('it');
  await page.getByTestId('contract-layout').selectOption('modern');
  await page.screenshot({ path: shotPath('consignment-quick') });
  await page.getByTestId('consign-quick-generate').click();
  await page.getByTestId('consignment-page').waitFor();
  await page.getByText('Consignment agreement generated').waitFor();
  const [made] = await demo.rest("consignment_agreements?select=owner_name,owner_email,layout,contract_language,contract_pdf_url,status,signing_city&owner_name=eq.Piet%20Quick");
  assert.equal(made.owner_email, 'piet@quick.example');
  assert.deepEqual([made.layout, made.contract_language, made.status, made.signing_city], ['modern', 'it', 'Active', 'Cremona']);
  assert.ok(made.contract_pdf_url);
  // The owner's newest agreement now has a contract: the list (still on that owner for this
  // window) offers it instead.
  await page.goto(demo.web.url + '/consign');
  assert.equal(await page.getByTestId('consign-owner-chip').filter({ hasText: 'Piet Quick' }).getAttribute('aria-pressed'), 'true');
  await page.getByTestId('consign-owner-pdf').waitFor();
  assert.equal(await page.getByTestId('consign-quick').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
