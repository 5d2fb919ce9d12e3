// The address book in browser mode against the demo workspace, with the backend delivering its
// mail to an SMTP server on loopback: the list, a new contact, its page, editing, deleting with
// the hold button and Undo; e-mail to one contact and a bulk mailing with one message per
// address, with a picked image below the text. Screenshots go to build/e2e-shots/.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { holdDown, launchBrowser, seedDemo, shotPath, signIn, startServer, startSmtpSink } from './support.mjs';

// A 1×1 PNG.
const ONE_PIXEL_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-contacts-e2e-'));
const backendData = path.join(work, 'backend');
const password = 'demo-password-42';
let smtp;
let backend;
let web;
let browser;

before(async () => {
  smtp = await startSmtpSink(path.join(work, 'mail.jsonl'));
  const apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0'], {
    env: { CORVANTA_SMTP_URL: smtp.url, CORVANTA_MAIL_FROM: 'Corvanta <no-reply@demo.example>' },
  });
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
  smtp?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function withPage(fn) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Markup whose hx-target or hx-disabled-elt names nothing on the page shows as htmx's errors.
  page.on('console', (m) => {
    if (m.type() === 'error' && /targetError|returned no matches/.test(m.text())) errors.push(`${m.text()} at ${page.url()}`);
  });
  try {
    // The browser keeps its session between tests: sign in only when asked to.
    await page.goto(web.url + '/');
    const card = page.getByTestId('signin-card');
    await card.or(page.locator('[data-ks-frame]')).first().waitFor();
    if (await card.isVisible()) await signIn(page, web.url, password);
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
}

// Creates a contact through the new-contact dialog opened by the address (?open=new).
async function createContact(page, { name, email = '', category = 'Client', labels = '' }) {
  await page.goto(web.url + '/contacts?open=new');
  const dialog = page.getByTestId('new-contact-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('contact-name').fill(name);
  if (email) await dialog.getByTestId('contact-email').fill(email);
  await dialog.locator(`input[name=category][value=${category}] + span`).click();
  if (labels) {
    await dialog.getByTestId('contact-label-input').fill(labels);
    await dialog.getByTestId('contact-label-input').press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#new-labels input[name=tags]').length > 0);
  }
  await dialog.getByTestId('contact-create').click();
  await page.getByTestId('contact-page').waitFor();
  return page.getByTestId('contact-page').getAttribute('data-contact-id');
}

test('list, new contact, contact page, edit, delete and undo', () => withPage(async (page) => {
  await page.goto(web.url + '/contacts');
  await page.getByTestId('contacts-empty').waitFor();

  // The address asks for the dialog; it opens and the address loses the request.
  await page.goto(web.url + '/contacts?open=new');
  const dialog = page.getByTestId('new-contact-dialog');
  await dialog.waitFor();
  await page.waitForFunction(() => location.search === '');

  // A blank name is refused before anything is written; a bad address is a field error.
  await dialog.getByTestId('contact-name').fill('   ');
  await dialog.getByTestId('contact-email').fill('not-an-address');
  await dialog.getByTestId('contact-create').click();
  await dialog.getByTestId('contact-error-name').waitFor();
  assert.equal(await dialog.getByTestId('contact-error-name').textContent(), 'Name is required');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'name');
  await dialog.getByTestId('contact-error-email').waitFor();

  // Labels typed with a comma: "Teacher, teacher , Cello" gives two labels.
  await dialog.getByTestId('contact-name').fill('Clara Weiss');
  await dialog.getByTestId('contact-email').fill('clara@weiss.example');
  await dialog.getByTestId('contact-label-input').fill('Teacher, teacher , Cello');
  await dialog.getByTestId('contact-label-input').press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#new-labels input[name=tags]').length === 2);
  await dialog.getByTestId('contact-address').fill('Seefeldstrasse 5\n8008 Zürich');
  await page.screenshot({ path: shotPath('contacts-new-dialog') });
  await dialog.getByTestId('contact-create').click();

  await page.getByTestId('contact-page').waitFor();
  await page.getByText('Contact created').waitFor();
  const id = await page.getByTestId('contact-page').getAttribute('data-contact-id');
  assert.equal(await page.getByTestId('contact-name').textContent(), 'Clara Weiss');
  assert.equal(await page.getByTestId('contact-number').textContent(), '#01');

  // The list finds it by an accent-free search of its address and label.
  await page.getByTestId('contact-back').click();
  await page.getByTestId('contacts-search').fill('zurich cel');
  await page.waitForFunction(() => document.querySelector('[data-testid=contacts-counts]')?.textContent.trim() === '1 of 1');
  await page.screenshot({ path: shotPath('contacts-list') });
  // The filters saved as a view: the menu takes its name, loses it when the filters change,
  // and the view brings them back.
  const views = page.getByTestId('views-label');
  await views.click();
  await page.getByTestId('view-name').fill('Zurich cellists');
  await page.getByTestId('view-save').click();
  const savedToast = page.locator('.corvo-toast', { hasText: 'View saved: Zurich cellists' });
  await savedToast.waitFor();
  await savedToast.locator('.corvo-toast-close').click(); // it would cover the delete button later
  await page.waitForFunction(() => document.querySelector('[data-testid=views-label]')?.textContent.trim() === 'Zurich cellists');
  await page.getByTestId('contacts-search').fill('zurich viola');
  await page.getByTestId('contacts-no-match').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid=views-label]')?.textContent.trim() === 'Views (1)');
  await views.click();
  await page.getByTestId('view-item').getByRole('link', { name: 'Zurich cellists' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=contacts-counts]')?.textContent.trim() === '1 of 1');
  assert.equal(await page.getByTestId('contacts-search').inputValue(), 'zurich cel');
  await page.waitForFunction(() => location.search === '');
  await page.getByTestId('contacts-search').fill('');
  await page.locator('tr[data-testid=contact-row] a', { hasText: 'Clara Weiss' }).click();
  // The contact page replaces the list, not only the list's panel inside its filter form.
  await page.getByTestId('contact-page').waitFor();
  assert.equal(await page.locator('#contact-filters').count(), 0);

  // Edit: a note and the category; the page shows them.
  await page.getByTestId('contact-edit').click();
  const edit = page.getByTestId('edit-contact-dialog');
  await edit.waitFor();
  await edit.getByTestId('contact-notes').fill('Prefers Saturday visits');
  await edit.locator('input[name=category][value=Dealer] + span').click();
  await edit.getByTestId('contact-save').click();
  await page.getByText('Contact updated').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid=contact-notes]')?.textContent.includes('Saturday'));
  await page.screenshot({ path: shotPath('contacts-page'), fullPage: true });

  // Delete with the hold button, back on the list; Undo brings the contact back.
  await holdDown(page, page.getByTestId('hold-delete'), 2000);
  await page.getByText('Contact deleted').waitFor();
  await page.getByTestId('contacts-page').waitFor();
  assert.equal(new URL(page.url()).pathname, '/contacts');
  await page.getByRole('button', { name: 'Undo' }).click();
  await page.locator(`[data-testid=contact-page][data-contact-id="${id}"]`).waitFor();
  assert.equal(await page.getByTestId('contact-notes').textContent(), 'Prefers Saturday visits');

  // An address that names no contact.
  await page.goto(web.url + '/contacts/00000000-0000-4000-8000-000000000000');
  await page.getByText('Contact not found.').waitFor();
}));

test('e-mail to one contact and to many goes out one message per address', () => withPage(async (page) => {
  const id = await createContact(page, { name: 'Dora Engel', email: 'dora@engel.example' });
  // The same address in another case is refused by the database, shown at the field.
  await page.goto(web.url + '/contacts?open=new');
  const dup = page.getByTestId('new-contact-dialog');
  await dup.getByTestId('contact-name').fill('Emil Engel');
  await dup.getByTestId('contact-email').fill('DORA@engel.example ');
  await dup.getByTestId('contact-create').click();
  await dup.getByTestId('contact-error-email').waitFor();
  assert.equal(await dup.getByTestId('contact-error-email').textContent(),
    'A contact with this e-mail address already exists.');
  await createContact(page, { name: 'Felix Frei', email: 'felix@frei.example' });
  await createContact(page, { name: 'Greta Hahn', email: 'greta@hahn.example', category: 'Dealer' });

  // One contact: the dialog is prefilled with its address.
  await page.goto(`${web.url}/contacts/${id}`);
  await page.getByTestId('contact-send-email').click();
  const one = page.getByTestId('email-contact-dialog');
  await one.waitFor();
  assert.equal(await one.getByTestId('email-to').inputValue(), 'dora@engel.example');
  await one.getByTestId('email-send').click();
  await page.getByText('Subject required').waitFor();
  await one.getByTestId('email-subject').fill('Your viola');
  await one.getByTestId('email-body').fill('It is ready.\n\nBest regards');
  await one.getByTestId('email-send').click();
  await page.getByText('Email sent to dora@engel.example').waitFor();
  const [first] = await smtp.waitFor((all) => all.length >= 1);
  assert.deepEqual(first.to, ['dora@engel.example']);
  assert.match(first.data, /Subject: Your viola/);

  // Many: all clients (Dora and Felix), with the first name filled in per message.
  await page.goto(web.url + '/contacts');
  await page.getByTestId('contacts-bulk').click();
  const bulk = page.getByTestId('bulk-email-dialog');
  await bulk.waitFor();
  await bulk.getByTestId('bulk-group-clients').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=bulk-count]')?.textContent.trim() === '2 recipients');
  await bulk.getByTestId('bulk-subject').fill('News for {{ firstName }}');
  await bulk.getByTestId('bulk-body').fill('Dear {{name}},\nnew bows arrived.');
  // A pasted image, removed again: only the picked one below goes out.
  await bulk.getByTestId('bulk-body').evaluate((el, png) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const data = new DataTransfer();
    data.items.add(new File([bytes], 'pasted.png', { type: 'image/png' }));
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, ONE_PIXEL_PNG);
  await bulk.getByTestId('bulk-image').waitFor();
  await bulk.getByTestId('bulk-image-remove').click();
  await bulk.getByTestId('bulk-image').waitFor({ state: 'detached' });
  // A picked image: its upload is held until "Send" was pressed, so sending has to wait for it.
  let releaseUpload;
  const uploadHeld = new Promise((resolve) => { releaseUpload = resolve; });
  await page.route('**/_app/contacts/bulk/image', async (route) => {
    await uploadHeld;
    await route.continue();
  });
  await bulk.getByTestId('bulk-image-input').setInputFiles({
    name: 'new bow.png', mimeType: 'image/png', buffer: Buffer.from(ONE_PIXEL_PNG, 'base64'),
  });
  await bulk.getByTestId('bulk-image-pending').waitFor();
  await bulk.getByTestId('bulk-send').click();
  await page.waitForFunction(() => /Waiting for the images/.test(document.querySelector('[data-testid=bulk-status]')?.textContent || ''));
  assert.equal(await bulk.getByTestId('bulk-progress').count(), 0, 'nothing is sent while an image uploads');
  releaseUpload();
  await bulk.getByTestId('bulk-image').waitFor();
  await bulk.getByTestId('bulk-result').waitFor({ timeout: 30000 });
  assert.match(await bulk.getByTestId('bulk-result').textContent(), /All 2 emails were sent/);
  await page.screenshot({ path: shotPath('contacts-bulk-result') });

  const all = await smtp.waitFor((m) => m.length >= 3);
  const mailing = all.slice(1);
  assert.deepEqual(mailing.map((m) => m.to).sort(), [['dora@engel.example'], ['felix@frei.example']]);
  for (const m of mailing) {
    const dora = m.to[0].startsWith('dora');
    assert.match(m.data, new RegExp(`Subject: News for ${dora ? 'Dora' : 'Felix'}`));
    assert.match(m.data, new RegExp(`Dear ${dora ? 'Dora Engel' : 'Felix Frei'},<br />new bows arrived.`));
    // The image full width below the text, from the workspace's e-mail images.
    const image = m.data.match(/<img src="([^"]+)"[^>]*style="width:100%/);
    assert.ok(image, 'the message shows the picked image');
    assert.equal(m.data.match(/<img /g).length, 1, 'the removed image is not sent');
    assert.match(image[1], /\/storage\/v1\/object\/public\/instruments\/[0-9a-f-]+\/email-images\/\d+-[0-9a-z]+-new_bow\.png$/);
    assert.ok(m.data.indexOf('new bows arrived.') < m.data.indexOf('<img'));
    // No other recipient is named anywhere in a message.
    assert.ok(!m.data.includes(dora ? 'felix@frei.example' : 'dora@engel.example'));
    assert.ok(!m.data.includes('greta@hahn.example'));
  }
}));
