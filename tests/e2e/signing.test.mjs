// Signing a consignment through a link: the dealer sends the agreement for signing, the owner
// opens the link from the mail (caught by the real SMTP test server) in a browser of their own
// with no session, signs on the pad, and the dealer finds the agreement signed by link with
// its signed copy; the owner gets the copy by mail and can save it from the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { backendCli, launchBrowser, seedDemo, signIn, startServer, startSmtpSink } from './support.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'corvanta-signing-e2e-'));
const backendData = path.join(work, 'backend');
const password = 'demo-password-42';
const ownerEmail = 'olga.owner@example.test';
let smtp, backend, web, dealerBrowser, ownerBrowser, apikey;

before(async () => {
  smtp = await startSmtpSink(path.join(work, 'mail.jsonl'));
  apikey = seedDemo(backendData, password);
  backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0'], {
    env: { CORVANTA_SMTP_URL: smtp.url, CORVANTA_MAIL_FROM: 'Corvanta <no-reply@demo.example>' },
  });
  web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', path.join(work, 'web'), '--workspace', 'demo',
  ]);
  dealerBrowser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  ownerBrowser = await launchBrowser({ viewport: { width: 1100, height: 900 } });
});

after(async () => {
  await ownerBrowser?.close();
  await dealerBrowser?.close();
  await web?.stop();
  await backend?.stop();
  smtp?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function rest(pathAndQuery, init = {}) {
  const token = backendCli(['admin', 'token', '--email', 'admin@demo.example', '--data', backendData]);
  const reply = await fetch(`${backend.url}/${pathAndQuery}`, {
    ...init,
    headers: { apikey, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...(init.headers || {}) },
  });
  if (!reply.ok) throw new Error(`${pathAndQuery}: ${reply.status} ${await reply.text()}`);
  const type = reply.headers.get('content-type') || '';
  return type.includes('json') ? reply.json() : Buffer.from(await reply.arrayBuffer());
}

async function newAgreement() {
  const [instrument] = await rest('rest/v1/instruments?select=id,tenant_id&status=eq.Showroom&limit=1');
  const contactId = crypto.randomUUID();
  await rest('rest/v1/contacts', {
    method: 'POST',
    body: JSON.stringify({ id: contactId, tenant_id: instrument.tenant_id, name: 'Olga Owner', email: ownerEmail }),
  });
  return rest('rest/v1/rpc/consignment_create', {
    method: 'POST',
    body: JSON.stringify({
      p_agreement: {
        contactId, startDate: '2026-03-01', contractLanguage: 'de',
        items: [{ instrumentId: instrument.id, price: '12500', currency: 'EUR' }],
      },
    }),
  });
}

test('the owner signs a consignment through the mailed link and the dealer has it signed', async () => {
  const agreement = await newAgreement();

  // The dealer sends it for signing.
  const dealer = dealerBrowser.pages()[0] || await dealerBrowser.newPage();
  await signIn(dealer, web.url, password);
  await dealer.goto(`${web.url}/consignment/${agreement.id}`);
  await dealer.getByTestId('consignment-send-signing').click();
  await dealer.locator('.corvo-toast', { hasText: ownerEmail }).first().waitFor();

  const [request] = await smtp.waitFor((all) => all.some((m) => m.to.includes(ownerEmail)));
  assert.match(request.data, /Subject: Bitte unterschreiben: Kommissionsvertrag/);
  const link = request.data.match(/http:\/\/127\.0\.0\.1:\d+\/s\/consign\/[0-9a-f]{64}/)[0];

  // The owner: another browser, nobody signed in.
  const owner = await ownerBrowser.newPage();
  const errors = [];
  owner.on('pageerror', (e) => errors.push(String(e)));
  owner.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await owner.goto(link);
  await owner.waitForURL(`**/public/sign-consignment/${agreement.id}`);
  const pad = owner.locator('[data-sign-pad]');
  await pad.waitFor();
  assert.equal(await owner.locator('[data-sign-confirm]').isDisabled(), true, 'no ink, no signing');
  await pad.scrollIntoViewIfNeeded();
  const box = await pad.boundingBox();
  await owner.mouse.move(box.x + box.width * 0.15, box.y + box.height * 0.6);
  await owner.mouse.down();
  for (let i = 1; i <= 30; i++) {
    await owner.mouse.move(box.x + box.width * (0.15 + i * 0.022), box.y + box.height * (0.6 - Math.sin(i / 4) * 0.25));
  }
  await owner.mouse.up();
  await owner.locator('[data-sign-accept]').check();
  assert.deepEqual(errors, []);
  await owner.locator('[data-sign-confirm]').click();
  await owner.locator('[data-signed]').waitFor();

  // The dealer's record: signed by link, at the server's time, with the signed copy kept.
  const [row] = await rest(`rest/v1/consignment_agreements?id=eq.${agreement.id}&select=signed_at,signed_via,signer_name,signed_pdf_path`);
  assert.equal(row.signed_via, 'link');
  assert.equal(row.signer_name, 'Olga Owner');
  assert.ok(row.signed_at);
  const pdf = await rest(`storage/v1/object/authenticated/documents/${row.signed_pdf_path}`);
  assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');

  // The owner gets the signed copy by mail and can save it from the page.
  await smtp.waitFor((all) => all.filter((m) => m.to.includes(ownerEmail)).length >= 2);
  const copyMail = smtp.messagesTo(ownerEmail).at(-1);
  assert.match(copyMail.data, /Subject: =\?|Subject: Ihr unterschriebener Kommissionsvertrag/);
  const [download] = await Promise.all([owner.waitForEvent('download'), owner.locator('[data-signed-copy]').click()]);
  assert.match(download.suggestedFilename(), /\.pdf$/);

  // The link again: the signed state, never a second signature.
  await owner.goto(link);
  await owner.locator('[data-signed]').waitFor();
  assert.deepEqual(errors, []);
});

test('a bad or unknown link shows the same page and nothing else', async () => {
  const page = await ownerBrowser.newPage();
  await page.goto(`${web.url}/s/consign/${'0'.repeat(64)}`);
  await page.locator('[data-sign-failed]').waitFor();
  await page.goto(`${web.url}/public/sign-consignment/${crypto.randomUUID()}`);
  await page.locator('[data-sign-failed]').waitFor();
  // A malformed token goes home.
  await page.goto(`${web.url}/s/consign/ABC`);
  assert.equal(new URL(page.url()).pathname, '/');
});
