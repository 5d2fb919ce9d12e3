// From an instrument to a paid invoice in browser mode against the demo workspace: the sales
// contract sheet opened from the instrument page, the sale recorded with its number, the
// invoice issued (42.50 net at 19 %: VAT 8.08, total 50.58) and its PDF read back with
// pdftotext, then marked paid; the sales list follows each step. A new invoice from the list's
// header, the workspace logo on it, and the VAT rate the window keeps.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import zlib from 'node:zlib';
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

// A tiny PNG (4 × 4, opaque) made here, so the test needs no file of its own.
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(4, 0);
  ihdr.writeUInt32BE(4, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.concat(Array.from({ length: 4 }, () => Buffer.from([0, ...Array(12).fill(0x80)])));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

test('a new invoice starts from the sales list and carries the workspace logo', async () => {
  const [tenant] = await demo.rest('tenants?select=id');
  await demo.rest(`tenants?id=eq.${tenant.id}`, { method: 'PATCH', body: JSON.stringify({ regional: null }) });
  const [sale] = await demo.rest('sales', {
    method: 'POST', headers: { Prefer: 'return=representation' },
    body: JSON.stringify({ tenant_id: tenant.id, sale_no: 'KV-E2E-7', buyer_name: 'Bea Brahms', item_text: 'a viola by Gasparo da Salò',
      price_amount: 1200, price_currency: 'EUR', signing_date: '2026-02-01', status: 'Contracted' }),
  });
  await demo.rest('instruments', {
    method: 'POST', headers: { Prefer: 'return=representation' },
    body: JSON.stringify({ tenant_id: tenant.id, stock_no: 'E2E-NOCON-1', maker: 'Vuillaume', instrument_name: 'Lady', status: 'Sold',
      status_contact: 'Cem Cello', sold_price: 900, sold_price_currency: 'EUR', sold_at: '2026-02-02' }),
  });

  await demo.browser.clearCookies(); // a fresh window, whatever ran before
  const page = await demo.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await signIn(page, demo.web.url, demo.password);

  // The logo: a text file is refused, a PNG is kept and shown.
  await page.goto(`${demo.web.url}/settings/invoices`);
  const logoFile = page.getByTestId('invdoc-logo-file');
  await logoFile.setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
  await page.getByTestId('invdoc-logo-upload').click();
  await page.getByText('Only PNG or JPEG images can be used as a logo.').waitFor();
  await logoFile.setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: tinyPng() });
  await page.getByTestId('invdoc-logo-upload').click();
  await page.getByTestId('invdoc-logo-image').waitFor();
  const [withLogo] = await demo.rest(`tenants?id=eq.${tenant.id}&select=logo_url`);
  assert.match(withLogo.logo_url, /\/object\/public\/instruments\/[0-9a-f-]+\/logos\/logo-[0-9a-f-]+\.png$/);

  // The header's new invoice: both kinds of candidates, filtered by the typed text.
  await page.goto(`${demo.web.url}/sales`);
  await page.getByTestId('sales-new-invoice').click();
  const dialog = page.getByTestId('invoice-pick-dialog');
  await dialog.getByTestId('invoice-pick-item').filter({ hasText: 'Bea Brahms' }).waitFor();
  await dialog.getByTestId('invoice-pick-item').filter({ hasText: 'E2E-NOCON-1' }).waitFor();
  await page.screenshot({ path: shotPath('sales-new-invoice') });
  await dialog.getByTestId('invoice-pick-search').fill('gasparo');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=invoice-pick-item]').length === 1);
  await dialog.getByTestId('invoice-pick-item').filter({ hasText: 'Bea Brahms' }).getByRole('link').click();
  await page.waitForURL(`**/sale/${sale.id}**`);

  // A rate typed here is the window's default for the next invoice.
  await page.getByTestId('invoice-tax-case').selectOption('standard');
  await page.getByTestId('invoice-rate').fill('16');
  await page.getByTestId('invoice-issue').click();
  await page.getByTestId('invoice-no').waitFor();
  await page.getByTestId('sale-history-entry').filter({ hasText: 'Invoiced' }).waitFor();
  await page.screenshot({ path: shotPath('sales-sale-issued'), fullPage: true });

  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('invoice-pdf').click()]);
  const pdf = path.join(demo.work, 'invoice-logo.pdf');
  await download.saveAs(pdf);
  const images = execFileSync('pdfimages', ['-list', pdf], { encoding: 'utf8' });
  assert.match(images, / image /, `the logo in the invoice:\n${images}`);
  execFileSync('pdftoppm', ['-r', '60', '-png', '-singlefile', pdf, shotPath('sales-invoice-pdf').replace(/\.png$/, '')]);

  await page.goto(`${demo.web.url}/sales`);
  await page.getByTestId('sales-new-invoice').click();
  await dialog.getByTestId('invoice-pick-item').filter({ hasText: 'E2E-NOCON-1' }).getByRole('button').click();
  await page.getByTestId('invoice-form').waitFor();
  assert.equal(await page.getByTestId('invoice-rate').inputValue(), '16');
  assert.deepEqual(errors, []);
  await page.close();
});
