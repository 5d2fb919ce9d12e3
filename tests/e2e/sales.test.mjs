// From an instrument to a paid invoice in browser mode against the demo workspace: the sales
// contract sheet opened from the instrument page, the sale recorded with its number, the
// invoice issued (42.50 net at 19 %: VAT 8.08, total 50.58) and its PDF read back with
// pdftotext, then marked paid; the sales list follows each step.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { shotPath, signIn, startDemo } from './support.mjs';

let demo;

before(async () => {
  demo = await startDemo('sales');
});

after(async () => {
  await demo?.stop();
});

test('an instrument is sold, invoiced and paid', async () => {
  const [tenant] = await demo.rest('tenants?select=id');
  await demo.rest(`tenants?id=eq.${tenant.id}`, {
    method: 'PATCH',
    body: JSON.stringify({
      company_country: 'DE', company_city: 'München',
      bank_account_name: 'Demo Strings', bank_iban: 'DE89370400440532013000', bank_bic: 'COBADEFFXXX',
    }),
  });
  const [contact] = await demo.rest('contacts', {
    method: 'POST', headers: { Prefer: 'return=representation' },
    body: JSON.stringify({ tenant_id: tenant.id, name: 'Ada Lovelace', address: '12 St James\'s Square\nLondon' }),
  });
  const [instrument] = await demo.rest('instruments', {
    method: 'POST', headers: { Prefer: 'return=representation' },
    body: JSON.stringify({ tenant_id: tenant.id, stock_no: 'E2E-SALE-1', maker: 'Grancino', status: 'Showroom', price_currency: 'EUR' }),
  });

  const page = await demo.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, demo.web.url, demo.password);

  // The instrument page leads to the sales contract sheet with the instrument picked.
  await page.goto(`${demo.web.url}/instrument/${instrument.id}`);
  await page.getByTestId('instr-sell').click();
  await page.getByTestId('sale-new-page').waitFor();
  assert.equal(await page.getByTestId('sale-instrument').inputValue(), instrument.id);
  await page.getByTestId('sale-buyer').selectOption(contact.id);
  await page.getByTestId('sale-item').fill('a violin by Giovanni Grancino, Milan 1695');
  await page.getByTestId('sale-price').fill('42,50');
  await page.getByTestId('sale-currency').selectOption('EUR');
  await page.getByTestId('sale-save').click();
  await page.getByTestId('sale-page').waitFor();
  assert.equal((await page.getByTestId('sale-status').textContent()).trim(), 'Contracted');

  // The invoice: a proposed number, standard VAT at 19 % on net amounts.
  const number = await page.getByTestId('invoice-no-input').inputValue();
  assert.match(number, /^RE-\d{4}-\d{3}$/);
  await page.getByTestId('invoice-tax-case').selectOption('standard');
  await page.getByTestId('invoice-rate').fill('19');
  await page.getByTestId('invoice-net').check();
  await page.getByTestId('invoice-line-amount').first().fill('42.50');
  await page.getByTestId('invoice-live-vat').filter({ hasText: '8.08' }).waitFor();
  await page.screenshot({ path: shotPath('sales-invoice-sheet') });
  await page.getByTestId('invoice-issue').click();
  await page.getByTestId('invoice-no').waitFor();
  assert.equal(await page.getByTestId('invoice-no').innerText(), number);
  assert.match(await page.getByTestId('invoice-vat').innerText(), /8\.08/);
  assert.match(await page.getByTestId('invoice-total').innerText(), /50\.58/);

  // The PDF as a reader gets it.
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('invoice-pdf').click()]);
  const pdf = path.join(demo.work, 'invoice.pdf');
  await download.saveAs(pdf);
  const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
  for (const expected of [number, 'Ada Lovelace', '8.08', '50.58', 'DE89370400440532013000', 'Scan with your banking app'])
    assert.ok(text.includes(expected), `${expected} in the invoice:\n${text}`);

  // Paid: the state moves on and the list shows the mark.
  await page.getByTestId('invoice-mark-paid').click();
  await page.getByTestId('invoice-paid-at').waitFor();
  assert.equal((await page.getByTestId('sale-status').textContent()).trim(), 'Paid');
  await page.goto(`${demo.web.url}/sales`);
  const row = page.getByTestId('sale-row').filter({ hasText: number });
  await row.waitFor();
  assert.match(await row.getByTestId('sale-invoice').innerText(), /Paid/);

  const [sold] = await demo.rest(`instruments?id=eq.${instrument.id}&select=status,status_contact,sold_price`);
  assert.equal(sold.status, 'Sold');
  assert.equal(sold.status_contact, 'Ada Lovelace');
  assert.equal(sold.sold_price, 42.5);
  assert.deepEqual(errors, []);
  await page.close();
});
