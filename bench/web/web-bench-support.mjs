// What the benchmarks through corvanta-web share: reading a process's counters from /proc, the
// median, and signing the demo admin in on a page.
import { readFileSync } from 'node:fs';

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

export async function signInDemoAdmin(page, url, password) {
  await page.goto(url + '/');
  await page.locator('#signin-password').waitFor();
  await page.locator('input[type=email], #signin-email').first().fill('admin@demo.example');
  await page.locator('#signin-password').fill(password);
  await page.getByTestId('signin-submit').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid=signin-card]'));
}
