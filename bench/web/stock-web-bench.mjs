// The stock page through corvanta-web, as a browser sees it, with 10,000 instruments in a real
// backend: the first stock page after corvanta-web started (nothing cached: every instrument
// read through the backend) and filter changes once cached, each timed from the request to the
// last byte of the answer, with the bytes sent.
//   CORVANTA_BIN_DIR=build/bin node bench/web/stock-web-bench.mjs [ROUNDS]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { backendCli, launchBrowser, seedDemo, startServer } from '../../tests/e2e/support.mjs';
import { median, memoryOf, signInDemoAdmin } from './web-bench-support.mjs';

const rounds = Number(process.argv[2] || 5);
const work = mkdtempSync(path.join(tmpdir(), 'corvanta-stock-web-bench-'));
const password = 'bench-password-42';
const backendData = path.join(work, 'backend');
const servers = [];
let browser;

async function fillStock(url, apikey, token, tenantId, count) {
  const types = ['Violin', 'Viola', 'Cello', 'Double Bass', 'Violin Bow', 'Cello Bow', 'Other'];
  const statuses = ['Showroom', 'On Approval', 'Workshop', 'In Transit', 'Sold', 'In Preparation',
    'Returned to Owner', 'External'];
  const makers = ['Stradivari', 'Guarneri', 'Amati', 'Vuillaume', 'Sartory', 'Peccatte', 'Hill'];
  for (let start = 0; start < count; start += 1000) {
    const rows = [];
    for (let i = start; i < Math.min(count, start + 1000); i++) {
      rows.push({
        tenant_id: tenantId, stock_no: `B-${100000 + i}`, type: types[i % 7], maker: makers[i % 7],
        city: 'Paris', year: String(1650 + (i % 300)), status: statuses[i % 8],
        price_amount: 1000 + ((i * 37) % 250000), price_currency: 'EUR',
      });
    }
    const r = await fetch(`${url}/rest/v1/instruments`, {
      method: 'POST',
      headers: { apikey, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Prefer: 'return=minimal' },
      body: JSON.stringify(rows),
    });
    if (!r.ok) throw new Error(`insert failed: ${r.status} ${await r.text()}`);
  }
}

try {
  const apikey = seedDemo(backendData, password);
  const backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0']);
  servers.push(backend);
  const token = backendCli(['admin', 'token', '--email', 'admin@demo.example', '--data', backendData]);
  const tenants = await (await fetch(`${backend.url}/rest/v1/tenants?select=id&slug=eq.demo`, {
    headers: { apikey, Authorization: `Bearer ${token}` },
  })).json();
  await fillStock(backend.url, apikey, token, tenants[0].id, 10000 - 66);

  const cold = [];
  const warm = [];
  const faults = [];
  const rssGrowth = [];
  let warmBytes = 0;
  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  for (let round = 0; round < rounds; round++) {
    // A fresh corvanta-web each round: its stock cache starts empty.
    const web = await startServer('corvanta-web', [
      '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
      '--data', mkdtempSync(path.join(work, 'web-')), '--workspace', 'demo',
    ]);
    servers.push(web);
    const page = await browser.newPage();
    await signInDemoAdmin(page, web.url, password);
    const timed = (query, target) => page.evaluate(async ([q, t]) => {
      const headers = { 'HX-Request': 'true' };
      if (t) headers['HX-Target'] = t;
      const began = performance.now();
      const r = await fetch(q, { headers });
      const body = await r.text();
      return { ms: performance.now() - began, bytes: body.length, status: r.status };
    }, [query, target]);
    const before = memoryOf(web.proc.pid);
    const first = await timed('/stock', '');
    const grown = memoryOf(web.proc.pid);
    faults.push(grown.faults - before.faults);
    rssGrowth.push((grown.rssKiB - before.rssKiB) / 1024);
    if (first.status !== 200) throw new Error(`stock page answered ${first.status}`);
    cold.push(first.ms);
    for (const q of ['status=Workshop', 'type=Cello&sort=price_desc', 'q=amati', 'pmin=50000&pmax=150000&sort=maker_asc']) {
      const r = await timed(`/stock?f=1&${q}`, 'stock-results');
      warm.push(r.ms);
      warmBytes = Math.max(warmBytes, r.bytes);
    }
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
