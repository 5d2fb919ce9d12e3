// The stock page through corvanta-web, as a browser sees it, with 10,000 instruments in a real
// backend: the first stock page after corvanta-web started (nothing cached: every instrument
// read through the backend) and filter changes once cached, each timed from the request to the
// last byte of the answer, with the bytes sent.
//   CORVANTA_BIN_DIR=build/bin node bench/web/stock-web-bench.mjs [ROUNDS]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser } from '../../tests/e2e/support.mjs';
import {
  fillStock, median, memoryOf, signInTimed, startDemoBackend, startDemoWeb, timeStockFilters,
} from './web-bench-support.mjs';

const rounds = Number(process.argv[2] || 5);
const work = mkdtempSync(path.join(tmpdir(), 'corvanta-stock-web-bench-'));
const password = 'bench-password-42';
const servers = [];
let browser;

try {
  const { backend, apikey, token, tenantId } = await startDemoBackend(work, password, servers);
  await fillStock(backend.url, apikey, token, tenantId, 10000 - 66);

  const cold = [];
  const warm = [];
  const faults = [];
  const rssGrowth = [];
  let warmBytes = 0;
  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  for (let round = 0; round < rounds; round++) {
    // A fresh corvanta-web each round: its stock cache starts empty.
    const web = await startDemoWeb(work, backend, apikey, servers);
    const page = await browser.newPage();
    const timed = await signInTimed(page, web.url, password);
    const before = memoryOf(web.proc.pid);
    const first = await timed('/stock', '');
    const grown = memoryOf(web.proc.pid);
    faults.push(grown.faults - before.faults);
    rssGrowth.push((grown.rssKiB - before.rssKiB) / 1024);
    if (first.status !== 200) throw new Error(`stock page answered ${first.status}`);
    cold.push(first.ms);
    warmBytes = Math.max(warmBytes, await timeStockFilters(timed, warm));
    await page.close();
    await web.stop();
  }
  console.log(`cold first stock page through corvanta-web: median ${median(cold).toFixed(0)} ms (${cold.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`  of which the process touched new memory: median ${median(faults)} page faults, resident memory +${median(rssGrowth).toFixed(1)} MiB`);
  console.log(`warm filter change through corvanta-web:    median ${median(warm).toFixed(1)} ms, largest answer ${(warmBytes / 1024).toFixed(1)} KiB`);
} finally {
  await browser?.close();
  for (const s of servers.reverse()) await s.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
