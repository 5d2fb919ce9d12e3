// Data export in browser mode against the demo workspace: the stock spreadsheet downloaded from
// the stock page's export dialog holds the demo stock, and the workspace archive runs with its
// progress and downloads a ZIP that `unzip -t` accepts. A screenshot goes to build/e2e-shots/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { shotPath, signIn, startDemo } from './support.mjs';

let demo;
let web;
let work;
let password;
let browser;

before(async () => {
  demo = await startDemo('export');
  ({ web, work, password, browser } = demo);
});

after(async () => demo?.stop());

test('the stock spreadsheet and the workspace archive download from the export dialog', async () => {
  const page = await browser.newPage();
  await signIn(page, web.url, password);
  await page.goto(web.url + '/stock');
  await page.getByTestId('stock-export').click();
  const dialog = page.getByTestId('export-dialog');
  await dialog.waitFor();
  await page.screenshot({ path: shotPath('export-dialog-en') });

  const [csvDownload] = await Promise.all([
    page.waitForEvent('download'),
    dialog.getByTestId('export-stock-csv').click(),
  ]);
  assert.match(csvDownload.suggestedFilename(), /^corvanta-stock-\d{4}-\d{2}-\d{2}\.csv$/);
  const csvPath = path.join(work, 'stock.csv');
  await csvDownload.saveAs(csvPath);
  const csv = readFileSync(csvPath, 'utf8');
  assert.ok(csv.startsWith('\uFEFFstockNo,type,maker,city,year,name,price,gross price,currency,status,'));
  const instruments = await demo.rest('instruments?select=stock_no&deleted_at=is.null');
  const rows = JSON.parse(execFileSync('python3', ['-c',
    'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1],encoding="utf-8-sig",newline="")))))',
    csvPath], { encoding: 'utf8' }));
  assert.equal(rows.length, instruments.length + 1);
  assert.deepEqual(rows.slice(1).map((r) => r[0]).sort(), instruments.map((i) => i.stock_no).sort());

  // The archive, documents and photos included (the demo has none stored): progress, then the ZIP.
  await dialog.getByTestId('export-all-start').click();
  const download = dialog.getByTestId('export-download');
  await download.waitFor();
  const [zipDownload] = await Promise.all([page.waitForEvent('download'), download.click()]);
  assert.match(zipDownload.suggestedFilename(), /^corvanta-demo-violins-\d{4}-\d{2}-\d{2}\.zip$/);
  const zipPath = path.join(work, 'archive.zip');
  await zipDownload.saveAs(zipPath);
  assert.match(execFileSync('unzip', ['-t', zipPath], { encoding: 'utf8' }), /No errors detected/);
  const names = execFileSync('unzip', ['-Z1', zipPath], { encoding: 'utf8' });
  assert.match(names, /\/data\/instruments\.csv$/m);
  assert.match(names, /\/manifest\.json$/m);
  await page.close();
});
