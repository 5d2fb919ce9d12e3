// The dashboard through corvanta-web with 5,000 instruments in five currencies: the first
// dashboard after corvanta-web started (the stock read through the backend, the other sources
// at the same time) and the tiles again once the stock is cached, each timed from the request
// to the last byte of the answer.
//   CORVANTA_BIN_DIR=build/bin node bench/web/dashboard-web-bench.mjs [ROUNDS]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser } from '../../tests/e2e/support.mjs';
import { fillStock, median, signInTimed, startDemoBackend, startDemoWeb } from './web-bench-support.mjs';

const rounds = Number(process.argv[2] || 5);
const work = mkdtempSync(path.join(tmpdir(), 'corvanta-dash-web-bench-'));
const password = 'bench-password-42';
const servers = [];
let browser;

try {
  const { backend, apikey, token, tenantId } = await startDemoBackend(work, password, servers);
  await fillStock(backend.url, apikey, token, tenantId, 5000 - 66, ['EUR', 'GBP', 'USD', 'CHF', 'JPY']);

  const cold = [];
  const warm = [];
  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  for (let round = 0; round < rounds; round++) {
    const web = await startDemoWeb(work, backend, apikey, servers);
    const page = await browser.newPage();
    const timed = await signInTimed(page, web.url, password);
    const first = await timed('/dashboard', '');
    if (first.status !== 200) throw new Error(`dashboard answered ${first.status}`);
    cold.push(first.ms);
    for (let i = 0; i < 5; i++) warm.push((await timed('/_app/dashboard/tiles', 'dash-tiles')).ms);
    await page.close();
    await web.stop();
  }
  console.log(`cold first dashboard through corvanta-web (5,000 instruments): median ${median(cold).toFixed(0)} ms (${cold.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`warm dashboard tiles through corvanta-web:                      median ${median(warm).toFixed(1)} ms`);
} finally {
  await browser?.close();
  for (const s of servers.reverse()) await s.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
