// What the benchmarks through corvanta-web share: the demo workspace's backend and a fresh
// corvanta-web on it, filling the stock, signing the demo admin in and timing htmx requests
// from the page, reading a process's counters from /proc, and the median.
import { mkdtempSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { backendCli, seedDemo, startServer } from '../../tests/e2e/support.mjs';

// Seeds the demo workspace under `work` and starts corvanta-backend on loopback (pushed onto
// `servers`): { backend, apikey, token, headers, tenantId } with the demo admin's token.
export async function startDemoBackend(work, password, servers) {
  const backendData = path.join(work, 'backend');
  const apikey = seedDemo(backendData, password);
  const backend = await startServer('corvanta-backend', ['serve', '--data', backendData, '--listen', '127.0.0.1:0']);
  servers.push(backend);
  const token = backendCli(['admin', 'token', '--email', 'admin@demo.example', '--data', backendData]);
  const headers = { apikey, Authorization: `Bearer ${token}` };
  const tenants = await (await fetch(`${backend.url}/rest/v1/tenants?select=id&slug=eq.demo`, { headers })).json();
  return { backend, apikey, token, headers, tenantId: tenants[0].id };
}

// A fresh corvanta-web on the demo workspace (nothing cached yet), pushed onto `servers`.
export async function startDemoWeb(work, backend, apikey, servers) {
  const web = await startServer('corvanta-web', [
    '--backend', backend.url, '--apikey', apikey, '--listen', '127.0.0.1:0',
    '--data', mkdtempSync(path.join(work, 'web-')), '--workspace', 'demo',
  ]);
  servers.push(web);
  return web;
}

// Fields after the command name of /proc/PID/stat (index 0 is the state).
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

// Minor page faults and resident memory of a process (Linux): a fresh process pays for every
// page it touches first.
export function memoryOf(pid) {
  const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { faults: Number(statFields(pid)[7]), rssKiB: rss };
}

// CPU time (user + system) a process has used, in milliseconds: on a shared machine the wall
// time of an answer also measures the neighbours.
export function cpuMs(pid) {
  const fields = statFields(pid);
  return (Number(fields[11]) + Number(fields[12])) * 10; // clock ticks of 10 ms
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Adds `count` instruments of mixed types, statuses, makers and prices to the tenant, priced in
// the `currencies` given in turn.
export async function fillStock(url, apikey, token, tenantId, count, currencies = ['EUR']) {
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
        price_amount: 1000 + ((i * 37) % 250000), price_currency: currencies[i % currencies.length],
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

export async function signInDemoAdmin(page, url, password) {
  await page.goto(url + '/');
  await page.locator('#signin-password').waitFor();
  await page.locator('input[type=email], #signin-email').first().fill('admin@demo.example');
  await page.locator('#signin-password').fill(password);
  await page.getByTestId('signin-submit').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid=signin-card]'));
}

// Signs the demo admin in on `page` and answers timed(path, hxTarget): one htmx request from
// the page, timed from the request to the last byte of the answer ({ms, bytes, status}).
export async function signInTimed(page, webUrl, password) {
  await signInDemoAdmin(page, webUrl, password);
  return (query, target) => page.evaluate(async ([q, t]) => {
    const headers = { 'HX-Request': 'true' };
    if (t) headers['HX-Target'] = t;
    const began = performance.now();
    const r = await fetch(q, { headers });
    const body = await r.text();
    return { ms: performance.now() - began, bytes: body.length, status: r.status };
  }, [query, target]);
}

// Four filter changes of the stock list, as the list's own requests ask them: each time is
// added to `times`; answers the largest answer's size in bytes.
export async function timeStockFilters(timed, times) {
  let largest = 0;
  for (const q of ['status=Workshop', 'type=Cello&sort=price_desc', 'q=amati', 'pmin=50000&pmax=150000&sort=maker_asc']) {
    const r = await timed(`/stock?f=1&${q}`, 'stock-results');
    times.push(r.ms);
    largest = Math.max(largest, r.bytes);
  }
  return largest;
}
