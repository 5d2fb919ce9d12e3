// The instrument page through corvanta-web, as a browser sees it: one instrument with 50 value
// entries and 200 provenance entries in a real backend, the whole page timed from the request
// to the last byte of the answer (the first load, then warm loads), with the bytes sent.
//   CORVANTA_BIN_DIR=build/bin node bench/web/detail-web-bench.mjs [ROUNDS]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser } from '../../tests/e2e/support.mjs';
import { cpuMs, median, signInDemoAdmin, startDemoBackend, startDemoWeb } from './web-bench-support.mjs';

const rounds = Number(process.argv[2] || 20);
const work = mkdtempSync(path.join(tmpdir(), 'corvanta-detail-web-bench-'));
const password = 'bench-password-42';
const servers = [];
let browser;

async function insert(url, headers, table, rows) {
  const r = await fetch(`${url}/rest/v1/${table}`, {
    method: 'POST',
    headers: { ...headers, 'Content-Type': 'application/json', Prefer: 'return=representation' },
    body: JSON.stringify(rows),
  });
  if (!r.ok) throw new Error(`insert into ${table} failed: ${r.status} ${await r.text()}`);
  return r.json();
}

try {
  const { backend, apikey, headers, tenantId } = await startDemoBackend(work, password, servers);
  const history = Array.from({ length: 30 }, (_, i) => ({
    date: `2020-01-${String((i % 28) + 1).padStart(2, '0')}`, event: i % 2 ? 'Check-out' : 'Return',
    contact: 'A. Client', notes: `Loan L-${i} — kept at home`,
  }));
  const [instrument] = await insert(backend.url, headers, 'instruments', [{
    tenant_id: tenantId, stock_no: 'BENCH-1', type: 'Violin', maker: 'Bench', status: 'Showroom',
    price_amount: 100000, price_currency: 'EUR', history,
  }]);
  const kinds = ['purchase', 'appraisal', 'insurance'];
  await insert(backend.url, headers, 'instrument_valuations', Array.from({ length: 50 }, (_, i) => ({
    tenant_id: tenantId, instrument_id: instrument.id, kind: kinds[i % 3], amount: 1000 + i * 517,
    currency: i % 10 === 9 ? 'USD' : 'EUR', valued_at: `${2000 + (i % 25)}-0${(i % 9) + 1}-1${i % 10}`,
    source: `Source ${i}`,
  })));
  const provKinds = ['owner', 'appraisal', 'restoration', 'exhibition', 'publication'];
  await insert(backend.url, headers, 'instrument_provenance', Array.from({ length: 200 }, (_, i) => ({
    tenant_id: tenantId, instrument_id: instrument.id, kind: provKinds[i % 5],
    event_date: i % 3 === 0 ? `${1700 + i}` : `${1700 + i}-0${(i % 9) + 1}`,
    title: `Entry ${i}`, party: `Party ${i}`, note: 'A note', is_public: i % 5 !== 0 && i % 2 === 0,
  })));

  const web = await startDemoWeb(work, backend, apikey, servers);
  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  const page = await browser.newPage();
  await signInDemoAdmin(page, web.url, password);
  const timed = (query) => page.evaluate(async (q) => {
    const began = performance.now();
    const r = await fetch(q, { headers: { 'HX-Request': 'true' } });
    const body = await r.text();
    return { ms: performance.now() - began, bytes: body.length, status: r.status,
      values: (body.match(/data-testid="value-row"/g) || []).length,
      provenance: (body.match(/data-testid="prov-row"/g) || []).length };
  }, query);
  const first = await timed(`/instrument/${instrument.id}`);
  if (first.status !== 200 || first.values !== 50 || first.provenance !== 200)
    throw new Error(`page answered ${first.status} with ${first.values} values, ${first.provenance} entries`);
  const warm = [];
  let bytes = 0;
  const cpuBefore = cpuMs(web.proc.pid);
  for (let round = 0; round < rounds; round++) {
    const r = await timed(`/instrument/${instrument.id}`);
    warm.push(r.ms);
    bytes = Math.max(bytes, r.bytes);
  }
  console.log(`first detail page (50 values, 200 provenance entries): ${first.ms.toFixed(0)} ms`);
  const cpuPerPage = (cpuMs(web.proc.pid) - cpuBefore) / rounds;
  console.log(`warm detail page through corvanta-web: median ${median(warm).toFixed(1)} ms, answer ${(bytes / 1024).toFixed(1)} KiB`);
  console.log(`  corvanta-web's own CPU time per warm page: ${cpuPerPage.toFixed(1)} ms`);
} finally {
  await browser?.close();
  for (const s of servers.reverse()) await s.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
