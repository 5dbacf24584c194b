// What an update costs end to end in the browser, and what the server holds after a large
// upload. Starts build/tunnel-clustering on port 8050 (stop any other instance first) and
// prints one line per figure:
//   node bench/browser_traffic.mjs [--memory]     (--memory: only the server's memory)
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  ORIGIN, launch_browser, numbers_table, open_gated, start_workbench, stop_workbench, value_table,
} from '../tests/browser/support.mjs';

const PASSWORD = 'benchmarkpasswd';
// Every wait of a step (the answer, its application to the page, the file chooser) may
// last as long as the largest step, the upload of 50 MB, takes on a loaded machine.
const STEP_TIMEOUT = 600000;

// `rows` objects of `cols` uniform values, numbered from 0, and their pattern numbers.
const table = (rows, cols, seed = 1) => value_table(rows, cols, { seed });
const numbers = numbers_table;

const memory = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(status.match(new RegExp(`${name}:\\s+(\\d+) kB`))[1]);
  return { peak: kib('VmHWM') / 1024, resident: kib('VmRSS') / 1024 };
};

async function open_page(context) {
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  return open_gated(page, PASSWORD);
}

// Runs `action`, waits for the update's answer to be on the page; milliseconds and bytes.
async function timed_update(page, action) {
  await page.evaluate(() => document.getElementById('wrapper').style.setProperty('--unapplied', '1'));
  const started = performance.now();
  const answer = page.waitForResponse((response) => response.url().endsWith('/reaction/pattern_func'),
    { timeout: STEP_TIMEOUT });
  await action();
  const response = await answer;
  await page.waitForFunction(() => document.getElementById('wrapper').style.getPropertyValue('--unapplied') === '',
    null, { polling: 'raf', timeout: STEP_TIMEOUT });
  const bytes = Number((await response.allHeaders())['content-length']);
  return { ms: performance.now() - started, bytes, status: response.status() };
}

// The file is chosen from the disk, as a user chooses it: handed over as a buffer, Playwright
// itself sends a 50 MB file through its protocol for many seconds.
let files = null;
const upload = (page, id, name, text) => {
  files ??= mkdtempSync(join(tmpdir(), 'traffic-files-'));
  const path = join(files, name);
  writeFileSync(path, text);
  return timed_update(page, () => page.setInputFiles(`#${id} input[type="file"]`, path));
};

async function eps_change_ms(page, repeats = 5) {
  const times = [];
  for (let i = 0; i < repeats; i += 1) {
    const text = (await page.inputValue('#input3')) === '0.2' ? '0.1' : '0.2';
    await page.fill('#input3', text);
    times.push((await timed_update(page, () => page.press('#input3', 'Enter'))).ms);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const only_memory = process.argv.includes("--memory");
const workbench = only_memory ? null : await start_workbench(PASSWORD);
const browser = only_memory ? null : await launch_browser();
if (!only_memory) try {
  const page = await open_page(browser.context);

  // An eps change with a 1 KB file, then with a 50 MB one loaded.
  await upload(page, 'load-data', 'small.csv', table(12, 16));
  const small_ms = await eps_change_ms(page);
  const large_text = table(330000, 16, 2);
  const load = await upload(page, 'load-data', 'large.csv', large_text);
  const large_ms = await eps_change_ms(page);
  console.log(`eps change, 1 KB file: ${small_ms.toFixed(1)} ms; ${(large_text.length / 1e6).toFixed(1)} MB file: `
    + `${large_ms.toFixed(1)} ms (ratio ${(large_ms / small_ms).toFixed(2)}); loading it took ${load.ms.toFixed(0)} ms`);

  // 10 000 objects in 20 patterns, drawn: the answer to an eps change.
  await upload(page, 'load-data', 'ten_thousand.csv', table(10000, 16, 3));
  await upload(page, 'load-patterns', 'numbers.csv', numbers(10000, 20));
  await timed_update(page, () => page.click('#draw'));
  await page.fill('#input3', '0.3');
  const drawn = await timed_update(page, () => page.press('#input3', 'Enter'));
  console.log(`eps change with 10 000 objects in 20 patterns drawn: answer ${drawn.bytes} bytes, ${drawn.ms.toFixed(1)} ms`);

  // 100 000 traces: an eps change with nothing drawn, then with all drawn.
  await upload(page, 'load-data', 'hundred_thousand.csv', table(100000, 16, 4));
  await upload(page, 'load-patterns', 'numbers.csv', numbers(100000, 20));
  const bare_ms = await eps_change_ms(page);
  const draw = await timed_update(page, () => page.click('#draw'));
  const traced_ms = await eps_change_ms(page);
  console.log(`eps change with 100 000 traces: nothing drawn ${bare_ms.toFixed(1)} ms, all drawn ${traced_ms.toFixed(1)} ms `
    + `(ratio ${(traced_ms / bare_ms).toFixed(2)}); the draw itself ${draw.ms.toFixed(0)} ms`);
} finally {
  await browser.close();
  await stop_workbench(workbench);
  if (files) rmSync(files, { recursive: true, force: true });
}

// Server memory: a 100 MB data file sent as the page sends it, by a plain client.
{
  // The body is made before the first request: made between two, it took longer than the
  // server keeps an idle connection open, and the upload went out on a closed connection.
  const text = table(660000, 16, 5);
  const size = text.length / 2 ** 20;
  let body = JSON.stringify({ inputs: [`data:text/csv;base64,${Buffer.from(text).toString('base64')}`, null, null,
    null, 0, '0.1', '0.0', '100', 'abs', 'fixed', 0, 0] });
  const server = await start_workbench(PASSWORD);
  try {
    const page = await fetch(`${ORIGIN}/`);
    const cookie = page.headers.get('set-cookie').split(';')[0];
    const post = (name, body) => fetch(`${ORIGIN}/reaction/${name}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body,
    });
    await post('check_password', JSON.stringify({ inputs: [PASSWORD] }));
    const before = memory(server.child.pid);
    const answer = await post('pattern_func', body);
    await answer.arrayBuffer();
    body = null;
    const after = memory(server.child.pid);
    console.log(`100 MB upload: file ${size.toFixed(1)} MiB, status ${answer.status}; server before ${before.resident.toFixed(0)} MiB, `
      + `peak ${after.peak.toFixed(0)} MiB (${(after.peak / size).toFixed(2)}x the file), resting ${after.resident.toFixed(0)} MiB `
      + `(${(after.resident / size).toFixed(2)}x)`);
  } finally {
    await stop_workbench(server);
  }
}
