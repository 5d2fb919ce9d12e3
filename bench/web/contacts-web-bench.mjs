// The contact list through corvanta-web, as a browser sees it, with 10,000 contacts in a real
// backend: the first /contacts page after corvanta-web started (nothing cached: every contact
// read through the backend) and filter changes once cached (a tab, a label, a search, all three),
// each timed from the request to the last byte of the answer, with the bytes sent, and the CPU
// time the two programs spent on them (on a shared machine the wall time also measures the
// neighbours).
//   CORVANTA_BIN_DIR=build/bin node bench/web/contacts-web-bench.mjs [ROUNDS]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser } from '../../tests/e2e/support.mjs';
import { cpuMs, median, signInTimed, startDemoBackend, startDemoWeb } from './web-bench-support.mjs';

const rounds = Number(process.argv[2] || 5);
const work = mkdtempSync(path.join(tmpdir(), 'corvanta-contacts-web-bench-'));
const password = 'bench-password-42';
const servers = [];
let browser;

// Adds `count` contacts of mixed categories, towns and labels (none to three of ten) to the
// tenant, numbered after the `from` contacts it has.
async function fillContacts(url, apikey, token, tenantId, count, from) {
  const first = ['Anna', 'Émile', 'Jörg', 'Clara', 'Luca', 'Sofia', 'Ørjan', 'Marta'];
  const last = ['Berg', 'Dupré', 'Hahn', 'Rossi', 'Nowak', 'Søndergaard', 'Weiss'];
  const towns = ['Zürich', 'Cremona', 'Paris', 'Kraków', 'København', 'London'];
  const labels = ['Cello', 'Teacher', 'Collector', 'Orchestra', 'Student', 'Bows', 'VIP', 'Viola',
    'Quartet', 'Soloist'];
  const categories = ['Client', 'Dealer', 'Prospect', ''];
  for (let start = 0; start < count; start += 1000) {
    const rows = [];
    for (let i = start; i < Math.min(count, start + 1000); i++) {
      rows.push({
        tenant_id: tenantId, contact_no: String(from + i + 1).padStart(2, '0'),
        name: `${first[i % 8]} ${last[(i * 3) % 7]}`, email: `c${i}@bench.example`,
        phone: `+41 44 ${100000 + ((i * 7919) % 900000)}`,
        address: `Strasse ${i % 100}\n${towns[(i * 5) % 6]}`, category: categories[i % 4],
        tags: Array.from({ length: (i * 7) % 4 }, (_, k) => labels[(i + k * 3) % 10]),
        notes: i % 5 === 0 ? `Met at the fair ${2000 + (i % 25)}\nSecond line` : '',
      });
    }
    const r = await fetch(`${url}/rest/v1/contacts`, {
      method: 'POST',
      headers: { apikey, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Prefer: 'return=minimal' },
      body: JSON.stringify(rows),
    });
    if (!r.ok) throw new Error(`insert failed: ${r.status} ${await r.text()}`);
  }
}

try {
  const { backend, apikey, token, headers, tenantId } = await startDemoBackend(work, password, servers);
  const have = await (await fetch(`${backend.url}/rest/v1/contacts?select=id&tenant_id=eq.${tenantId}`, { headers })).json();
  await fillContacts(backend.url, apikey, token, tenantId, 10000 - have.length, have.length + 1000);

  const filters = [
    ['tab', 'cat=Dealer'],
    ['label', 'cat=all&tag=Cello'],
    ['search', 'cat=all&q=zurich%20berg'],
    ['all three', 'cat=Client&tag=Teacher&q=anna'],
  ];
  const cold = [];
  const warm = Object.fromEntries(filters.map(([name]) => [name, []]));
  const warmCpu = [];
  const coldCpu = { web: [], backend: [] };
  let coldBytes = 0;
  const warmBytes = {};
  browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  for (let round = 0; round < rounds; round++) {
    // A fresh corvanta-web each round: its contact cache starts empty.
    const web = await startDemoWeb(work, backend, apikey, servers);
    const page = await browser.newPage();
    const timed = await signInTimed(page, web.url, password);
    const webCpu = cpuMs(web.proc.pid);
    const backendCpu = cpuMs(backend.proc.pid);
    const first = await timed('/contacts?reset=1', '');
    if (first.status !== 200) throw new Error(`contact list answered ${first.status}`);
    cold.push(first.ms);
    coldCpu.web.push(cpuMs(web.proc.pid) - webCpu);
    coldCpu.backend.push(cpuMs(backend.proc.pid) - backendCpu);
    coldBytes = first.bytes;
    const cpuBefore = cpuMs(web.proc.pid);
    let changes = 0;
    for (let again = 0; again < 4; again++) {
      for (const [name, q] of filters) {
        const r = await timed(`/contacts?f=1&${q}`, 'contact-panel');
        if (r.status !== 200) throw new Error(`filter ${name} answered ${r.status}`);
        warm[name].push(r.ms);
        warmBytes[name] = r.bytes;
        changes++;
      }
    }
    warmCpu.push((cpuMs(web.proc.pid) - cpuBefore) / changes);
    await page.close();
    await web.stop();
  }
  const kib = (b) => `${(b / 1024).toFixed(1)} KiB`;
  console.log(`cold first /contacts page through corvanta-web (10,000 contacts): median ${median(cold).toFixed(0)} ms (${cold.map((x) => x.toFixed(0)).join(', ')}), ${kib(coldBytes)}`);
  console.log(`  CPU time of that answer: corvanta-web median ${median(coldCpu.web)} ms, corvanta-backend median ${median(coldCpu.backend)} ms`);
  for (const [name] of filters)
    console.log(`warm filter change, ${name.padEnd(9)}: median ${median(warm[name]).toFixed(1)} ms, ${kib(warmBytes[name])}`);
  console.log(`  corvanta-web's own CPU time per warm filter change: median ${median(warmCpu).toFixed(1)} ms`);
} finally {
  await browser?.close();
  for (const s of servers.reverse()) await s.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
