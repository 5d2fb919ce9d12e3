// The instrument record in browser mode against the demo workspace: create an instrument in
// the "New Instrument" dialog, edit it, delete it with the hold button, undo the delete.
// Screenshots of the dialog and of the edit form go to build/e2e-shots/.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { backendCli, holdDown as hold, launchBrowser, seedDemo, shotPath, startServer } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-instrument-e2e-'));
const backendData = path.join(work, 'backend');
const password = 'demo-password-42';
let backend;
let web;
let browser;
let apikey;

before(async () => {
  apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0']);
  web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', path.join(work, 'web'), '--workspace', 'demo',
  ]);
  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await backend?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function signIn(page) {
  await page.goto(web.url + '/');
  await page.waitForLoadState('domcontentloaded');
  if (!(await page.getByTestId('signin-card').isVisible())) return; // signed in already
  await page.getByTestId('signin-card').waitFor();
  await page.getByPlaceholder('Email').fill('admin@demo.example');
  await page.locator('#signin-password').fill(password);
  await page.getByTestId('signin-submit').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid=signin-card]'));
}

// Opens the dialog from the stock page's "New item" link.
async function openNewDialog(page) {
  await page.goto(web.url + '/stock');
  await page.locator('[data-stock-new]').click();
  const dialog = page.getByTestId('new-instrument-dialog');
  await dialog.waitFor();
  return dialog;
}

test('create, edit, delete and undo an instrument', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page);
    const dialog = await openNewDialog(page);
    // Defaults: type Violin, status Showroom; bow specifications hidden for a violin.
    assert.equal(await dialog.getByTestId('instr-type').inputValue(), 'Violin');
    assert.equal(await dialog.getByTestId('instr-status').inputValue(), 'Showroom');
    assert.equal(await dialog.locator('fieldset[data-bow-only]').isHidden(), true);

    // Saving without a maker is refused and focuses the maker.
    await dialog.getByTestId('instr-create').click();
    await dialog.getByTestId('instr-error-maker').waitFor();
    assert.equal(await dialog.getByTestId('instr-error-maker').textContent(), 'Maker is required');
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'maker');

    // A maker of the demo stock brings its biography along.
    await dialog.getByTestId('instr-maker').fill('Jean-Baptiste Vuillaume');
    await dialog.getByTestId('instr-maker').blur();
    await page.waitForFunction(() => (document.querySelector('#new-makerBiography')?.value || '').includes('Parisian'));

    // A bow shows its specifications.
    await dialog.getByTestId('instr-type').selectOption('Violin Bow');
    assert.equal(await dialog.locator('fieldset[data-bow-only]').isVisible(), true);
    await dialog.locator('#new-bow-weight_g').fill('60,5');
    await dialog.getByTestId('instr-year').fill('1865');
    await dialog.getByTestId('instr-priceAmount').fill('12.500');
    await dialog.getByTestId('instr-priceAmountGross').fill('not a price');
    await dialog.getByTestId('instr-create').click();
    await dialog.getByTestId('instr-error-priceAmountGross').waitFor();
    await page.screenshot({ path: shotPath('instrument-new-dialog') });

    await dialog.getByTestId('instr-priceAmountGross').fill('14875');
    await dialog.getByTestId('instr-create').click();
    await page.getByTestId('instrument-page').waitFor();
    await page.getByText('Instrument created').waitFor();
    const id = await page.getByTestId('instrument-page').getAttribute('data-instrument-id');
    assert.match(id, /^[0-9a-f-]{36}$/);
    assert.equal(await page.getByTestId('fact-stock-no').textContent(), 'VLNB-VUIL65');
    assert.equal(await page.getByTestId('instrument-title').textContent(), 'Jean-Baptiste Vuillaume 1865');

    // Edit (from the header): status and contact; the facts follow.
    await page.getByTestId('instr-edit').click();
    await page.getByTestId('instr-status').selectOption('Workshop');
    await page.getByTestId('instr-statusContact').fill('Atelier Meier');
    await page.getByTestId('instr-instrumentName').fill('The Lark');
    await page.screenshot({ path: shotPath('instrument-edit-form'), fullPage: true });
    await page.getByTestId('instr-save').click();
    await page.getByText('Instrument updated').waitFor();
    assert.equal(await page.getByTestId('fact-status').textContent(), 'In Workshop');
    // A list refresh still under way when the stock page was left does not take the address back.
    assert.equal(new URL(page.url()).pathname, `/instrument/${id}`);

    // Clearing the stock number is refused.
    await page.getByTestId('instr-stockNo').fill('');
    await page.getByTestId('instr-save').click();
    await page.getByTestId('instr-error-stockNo').waitFor();
    await page.goto(`${web.url}/instrument/${id}`);

    // Delete: a short press does nothing but ask to hold longer; holding deletes.
    const button = page.getByTestId('instrument-record').getByTestId('hold-delete');
    await hold(page, button, 250);
    await page.getByText('Hold a little longer').waitFor();
    assert.equal(await page.getByTestId('instrument-page').count(), 1);
    await hold(page, button, 2000);
    await page.getByText('Instrument deleted').waitFor();
    await page.getByText('Kept in the trash for 30 days.').waitFor();
    await page.getByTestId('instrument-page').waitFor({ state: 'detached' });

    // Undo brings it back.
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.locator(`[data-testid=instrument-page][data-instrument-id="${id}"]`).waitFor();
    assert.equal(await page.getByTestId('fact-stock-no').textContent(), 'VLNB-VUIL65');

    // The activity log holds the three steps.
    const token = backendCli(['admin', 'token', '--email', 'admin@demo.example', '--data', backendData]);
    const reply = await fetch(`${backend.url}/rest/v1/activities?entity_id=eq.${id}&order=timestamp.asc`, {
      headers: { apikey, Authorization: `Bearer ${token}` },
    });
    const entries = (await reply.json()).map((a) => [a.action, a.description]).sort();
    assert.deepEqual(entries, [
      ['instrument_added', 'VLNB-VUIL65 Jean-Baptiste Vuillaume 1865'],
      ['instrument_edited', 'VLNB-VUIL65 Jean-Baptiste Vuillaume 1865 "The Lark"'],
      ['instrument_status_changed', 'VLNB-VUIL65 → Workshop (Atelier Meier)'],
    ]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('an instrument on approval is not deleted', async () => {
  const page = await browser.newPage();
  try {
    await signIn(page);
    const dialog = await openNewDialog(page);
    await dialog.getByTestId('instr-maker').fill('Loan Test');
    await dialog.getByTestId('instr-status').selectOption('On Approval');
    await dialog.getByTestId('instr-create').click();
    await page.getByTestId('instrument-page').waitFor();
    await hold(page, page.getByTestId('hold-delete'), 2000);
    await page.getByText('Finish the current loan or consignment first.').waitFor();
    assert.equal(await page.getByTestId('instrument-page').count(), 1);

    // Assistive activation (a click without a pointer hold) asks first.
    await page.getByTestId('hold-delete').evaluate((b) => b.click());
    const ask = page.locator('dialog[data-testid=hold-assist-dialog]');
    await ask.getByText('Delete this?').waitFor();
    await ask.getByText('Loan Test').waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });

    // Holding Space confirms too (the refusal shows again).
    await page.getByTestId('hold-delete').focus();
    const asked = page.waitForResponse((r) => r.url().endsWith('/_app/instrument/delete'));
    await page.keyboard.down('Space');
    await page.waitForTimeout(2000);
    await page.keyboard.up('Space');
    await asked;
  } finally {
    await page.close();
  }
});

test('bad input to the create and save actions is a field error, never a 500 or a half-written record', async () => {
  const page = await browser.newPage();
  try {
    await signIn(page);
    const headers = { Origin: web.url, 'HX-Request': 'true' };
    const forms = [
      { maker: 'Garbage', type: 'Harp' },
      { maker: 'Garbage', status: 'Lost' },
      { maker: 'Garbage', priceAmount: 'twelve' },
      { maker: 'x'.repeat(50000) },
      { maker: 'Garbage', bowSpecs: 'oops', 'bowSpecs.weight_g': '5000', type: 'Violin Bow', priceCurrency: 'XAU' },
    ];
    for (const form of forms) {
      const reply = await page.request.post(`${web.url}/_app/instrument/create`, { form, headers });
      assert.ok(reply.status() < 500, `${JSON.stringify(form).slice(0, 80)} → ${reply.status()}`);
      assert.match(await reply.text(), /ks-field-error/);
    }
    const save = await page.request.post(`${web.url}/_app/instrument/save`, {
      form: { id: 'not-an-id', base: '{broken', stockNo: '' }, headers,
    });
    assert.ok(save.status() < 500, `save → ${save.status()}`);

    const token = backendCli(['admin', 'token', '--email', 'admin@demo.example', '--data', backendData]);
    const reply = await fetch(`${backend.url}/rest/v1/instruments?maker=eq.Garbage&select=id`, {
      headers: { apikey, Authorization: `Bearer ${token}` },
    });
    assert.deepEqual(await reply.json(), []);
  } finally {
    await page.close();
  }
});

test('the detail page: value entries with the chart, provenance file, timeline, workshop record and sale', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page);
    const dialog = await openNewDialog(page);
    await dialog.getByTestId('instr-maker').fill('Detail Test');
    await dialog.getByTestId('instr-priceAmount').fill('9000');
    await dialog.getByTestId('instr-create').click();
    await page.getByTestId('instrument-page').waitFor();
    const id = await page.getByTestId('instrument-page').getAttribute('data-instrument-id');
    const sections = page.getByTestId('instr-sections');

    // Value entries: a refused amount is a field error and writes nothing.
    const values = page.getByTestId('instr-values');
    await values.getByTestId('value-form').locator('summary').click();
    assert.equal(await values.getByTestId('value-kind').inputValue(), 'insurance');
    await values.getByTestId('value-amount').fill('1.2345');
    await values.getByTestId('value-save').click();
    await page.getByTestId('value-error-amount').waitFor();
    assert.equal(await page.getByTestId('value-row').count(), 0);
    await page.getByTestId('value-amount').fill('1.234,50');
    await page.getByTestId('value-valuedAt').fill('2026-01-10');
    await page.getByTestId('value-save').click();
    await page.getByText('Entry saved').waitFor();
    await page.getByTestId('insurance-amount').waitFor();
    assert.match(await page.getByTestId('insurance-amount').textContent(), /1,234\.5/);

    // A second entry in the same currency draws the chart; an older one in another currency
    // is left out of it and says so.
    async function addValue(kind, amount, currency, day) {
      const form = page.getByTestId('value-form');
      if (!(await form.evaluate((d) => d.open))) await form.locator('summary').click();
      await page.getByTestId('value-kind').selectOption(kind);
      await page.getByTestId('value-amount').fill(amount);
      await page.getByTestId('value-currency').selectOption(currency);
      await page.getByTestId('value-valuedAt').fill(day);
      const saved = page.waitForResponse((r) => r.url().endsWith('/_app/instrument/valuation/add'));
      await page.getByTestId('value-save').click();
      await saved;
    }
    await addValue('purchase', '800', 'EUR', '2024-01-10');
    await page.getByTestId('value-chart').waitFor();
    assert.equal(await page.locator('[data-testid=value-chart] circle').count(), 2);
    assert.equal(await page.locator('[data-testid=value-chart] circle[data-kind=purchase]').getAttribute('cx'), '8');
    assert.equal(await page.getByTestId('chart-omitted').count(), 0);
    await addValue('appraisal', '700', 'USD', '2023-06-01');
    await page.getByTestId('chart-omitted').waitFor();
    // Refused on the server too: more than two years ahead.
    await addValue('appraisal', '700', 'EUR', '2099-01-01');
    await page.getByTestId('value-error-valuedAt').waitFor();
    assert.equal(await page.getByTestId('value-row').count(), 3);

    // Deleting holds to confirm; the list follows. The buttons of a list share one
    // screen-reader description, sent once with the list's texts.
    const described = await page.locator('[data-testid=value-row] [data-testid=hold-delete]').first()
      .evaluate((b) => document.getElementById(b.getAttribute('aria-describedby'))?.textContent);
    assert.match(described || '', /Press and hold/);
    await hold(page, page.locator('[data-testid=value-row][data-kind=appraisal] [data-testid=hold-delete]'), 1500);
    await page.getByText('Entry deleted').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=value-row]').length === 2);

    // Provenance file: an impossible day is refused; year and month are kept as such.
    const prov = page.getByTestId('prov-form');
    await prov.locator('summary').click();
    assert.equal(await page.getByTestId('prov-isPublic').isDisabled(), true, 'owners are never public');
    await page.getByTestId('prov-year').fill('1890');
    await page.getByTestId('prov-month').fill('2');
    await page.getByTestId('prov-day').fill('30');
    await page.getByTestId('prov-title').fill('Bought by the Hill family');
    await page.getByTestId('prov-save').click();
    await page.getByTestId('prov-error-year').waitFor();
    await page.getByTestId('prov-day').fill('');
    await page.getByTestId('prov-save').click();
    await page.getByTestId('prov-row').waitFor();
    assert.match(await page.getByTestId('prov-row').textContent(), /February 1890/);

    // The seal: none yet; without a time-stamping authority set up, sealing says so in words.
    await page.getByTestId('prov-seal').waitFor();
    assert.equal(await page.getByTestId('seal-title').textContent(), 'No seal yet');
    await page.getByTestId('seal-set').click();
    await page.getByText('Sealing is not set up for this workspace.').waitFor();

    // The timeline holds the entry; the kind filter narrows it. The seal's answer asked the
    // sections to refresh: that refresh is over before the filter is used.
    const settled = () => page.waitForFunction(() => !document.querySelector('.htmx-request'));
    await sections.locator('[data-testid=tl-item][data-key^="prov:"]').waitFor();
    await settled();
    await page.getByTestId('tl-filter').selectOption('exhibition');
    await page.waitForFunction(() => !document.querySelector('[data-testid=tl-item][data-key^="prov:"]'));
    await settled();
    await page.getByTestId('tl-filter').selectOption('owner');
    await sections.locator('[data-testid=tl-item][data-key^="prov:"]').waitFor();

    // Workshop record: saved on the instrument, shown in the timeline; removing the derived
    // item hides it, Undo brings it back.
    await page.getByTestId('ws-form').locator('summary').click();
    await page.getByTestId('ws-workshopDate').fill('2026-01-05');
    await page.getByTestId('ws-workshopRepairType').selectOption('rehair');
    await page.getByTestId('ws-save').click();
    await page.getByText('Workshop record updated').waitFor();
    const repair = page.locator('[data-testid=tl-item][data-key="repair:2026-01-05"]');
    await repair.waitFor();
    await hold(page, repair.getByTestId('hold-delete'), 1500);
    await page.getByText('Timeline entry removed').waitFor();
    await repair.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Undo' }).click();
    await repair.waitFor();

    // Mark as sold: status, buyer and a history entry.
    await page.getByTestId('sold-form').locator('summary').click();
    assert.equal(await page.getByTestId('sold-soldPrice').inputValue(), '9000');
    await page.getByTestId('sold-buyer').fill('  Ms Buyer ');
    await page.getByTestId('sold-save').click();
    await page.getByText('Marked as sold').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=fact-status]')?.textContent === 'Sold');
    assert.equal(await page.getByTestId('sold-form').count(), 0);
    const sold = page.getByTestId('history-row').filter({ hasText: 'Ms Buyer' });
    await sold.waitFor();
    assert.equal(new URL(page.url()).search, '', 'the one-time stamp leaves the address');

    const token = backendCli(['admin', 'token', '--email', 'admin@demo.example', '--data', backendData]);
    const reply = await fetch(`${backend.url}/rest/v1/instruments?id=eq.${id}&select=status,status_contact,sold_price,workshop_repair_type`, {
      headers: { apikey, Authorization: `Bearer ${token}` },
    });
    assert.deepEqual(await reply.json(), [{ status: 'Sold', status_contact: 'Ms Buyer', sold_price: 9000, workshop_repair_type: 'rehair' }]);

    // `open=edit` opens the edit panel once and leaves the address.
    await page.goto(`${web.url}/instrument/${id}?open=edit`);
    await page.waitForFunction(() => document.getElementById('instr-edit')?.open === true);
    assert.equal(new URL(page.url()).search, '');
    await page.screenshot({ path: shotPath('instrument-detail'), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
