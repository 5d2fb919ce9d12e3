// The stock page of 10,000 sealed instruments through corvanta-web, as a browser sees it with
// the vault open in its session: the demo workspace's admin switches the vault on and seals
// the existing rows ("Encrypt existing data"), then each round a fresh corvanta-web (its stock
// cache empty), a sign-in, the vault unlocked by passphrase, and
//   cold: the first stock page (every instrument read with its sealed columns and opened)
//   warm: filter changes on the opened stock kept in the cache
// each timed from the request to the last byte of the answer. The CPU time both processes
// spent on the cold page is printed beside it: on a shared machine the wall time also
// measures the neighbours.
//   CORVANTA_BIN_DIR=build/bin node bench/web/sealed-stock-web-bench.mjs [ROUNDS]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser } from '../../tests/e2e/support.mjs';
import {
  cpuMs, fillStock, median, signInDemoAdmin, signInTimed, startDemoBackend, startDemoWeb, timeStockFilters,
} from './web-bench-support.mjs';

const rounds = Number(process.argv[2] || 5);
const work = mkdtempSync(path.join(tmpdir(), 'corvanta-sealed-stock-web-bench-'));
const password = 'bench-password-42';
const passphrase = 'bench vault passphrase';
const servers = [];
let browser;

function startWeb(backend, apikey) {
  return startDemoWeb(work, backend, apikey, servers);
}

// The admin switches the vault on, stores the recovery key and seals every existing row.
async function sealWorkspace(web) {
  const page = await browser.newPage();
  await signInDemoAdmin(page, web.url, password);
  await page.goto(web.url + '/settings/encryption');
  await page.getByTestId('vault-passphrase').fill(passphrase);
  await page.getByTestId('vault-repeat').fill(passphrase);
  await page.getByTestId('vault-setup').click();
  await page.getByTestId('vault-recovery-ack').check();
  await page.getByTestId('vault-recovery-done').click();
  await page.getByTestId('vault-unlocked').waitFor();
  const began = performance.now();
  await page.getByTestId('vault-mig-run').click();
  await page.getByTestId('vault-mig-done').waitFor({ timeout: 30 * 60 * 1000 });
  const seconds = (performance.now() - began) / 1000;
  await page.close();
  return seconds;
}

try {
  const { backend, apikey, token, tenantId } = await startDemoBackend(work, password, servers);
  await fillStock(backend.url, apikey, token, tenantId, 10000 - 66);

  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  const setup = await startWeb(backend, apikey);
  const sealSeconds = await sealWorkspace(setup);
  await setup.stop();

  const cold = [];
  const coldCpu = [];
  const warm = [];
  let warmBytes = 0;
  for (let round = 0; round < rounds; round++) {
    // A fresh corvanta-web each round: its stock cache starts empty and the vault is closed.
    const web = await startWeb(backend, apikey);
    const page = await browser.newPage();
    const timed = await signInTimed(page, web.url, password);
    await page.goto(web.url + '/settings/encryption');
    await page.getByTestId('vault-passphrase').fill(passphrase);
    await page.getByTestId('vault-unlock').click();
    await page.getByTestId('vault-unlocked').waitFor();
    const cpuBefore = cpuMs(web.proc.pid) + cpuMs(backend.proc.pid);
    const first = await timed('/stock', '');
    coldCpu.push(cpuMs(web.proc.pid) + cpuMs(backend.proc.pid) - cpuBefore);
    if (first.status !== 200) throw new Error(`stock page answered ${first.status}`);
    cold.push(first.ms);
    // The opened stock numbers are on the page, not the lock sign.
    const shown = await page.evaluate(async () => (await (await fetch('/stock?f=1&q=B-100000', {
      headers: { 'HX-Request': 'true', 'HX-Target': 'stock-results' },
    })).text()).includes('B-100000'));
    if (!shown) throw new Error('the stock did not open');
    warmBytes = Math.max(warmBytes, await timeStockFilters(timed, warm));
    await page.close();
    await web.stop();
  }
  console.log(`sealing the 10,000 existing instruments ("Encrypt existing data"): ${sealSeconds.toFixed(1)} s`);
  console.log(`cold first sealed stock page through corvanta-web: median ${median(cold).toFixed(0)} ms (${cold.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`  CPU time of corvanta-web and the backend for it:  median ${median(coldCpu)} ms (${coldCpu.join(', ')})`);
  console.log(`warm filter change through corvanta-web:           median ${median(warm).toFixed(1)} ms, largest answer ${(warmBytes / 1024).toFixed(1)} KiB`);
} finally {
  await browser?.close();
  for (const s of servers.reverse()) await s.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
