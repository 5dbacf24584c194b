// Undo, Redo and a click on a line of "History" in the browser at 1 000 000 objects, against
// the real executable with its session store on disk: each timed in the page from the click
// until the answer is applied and two frames have passed (the list shown), with what that
// is made of, and the size of the store. The page holds the export links of the steps it
// showed last, so these moves bring none; "undo, cold" is an undo in a page that holds
// none but the current one (it brings the whole link: some 14 MB at 1 000 000 objects).
// Steps made first: upload, "Calculate patterns", the unions "1 2" and "0 3" (each move
// below changes the numbering: the export link is another).
// Binds port 8050: run it inside its own network namespace:
//   unshare -n bash -c 'ip link set lo up && node bench/browser_history.mjs'
// Options:
//   --objects N      default 1 000 000
//   --indicators N   default 10
//   --noise F        the share of objects of random values (default 0: 20 tight groups)
//   --rounds N       rounds of undo, redo and two jumps (default 5)
//   --limit-s N      bounds each wait (default 900)
//   WORKBENCH_EXECUTABLE=/path/to/other/tunnel-clustering ... (to measure another build)
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launch_browser, open_gated, start_workbench, stop_workbench, write_profile_table } from '../tests/browser/support.mjs';

const PASSWORD = 'historybenchpassword';

function options() {
  const given = {
    objects: 1000000, indicators: 10, noise: 0, rounds: 5, 'limit-s': 900,
  };
  const args = process.argv.slice(2);
  for (let k = 0; k < args.length; k += 2) {
    const name = args[k].replace(/^--/, '');
    if (!(name in given) || args[k + 1] === undefined) throw new Error(`unknown option or no value: ${args[k]}`);
    given[name] = Number(args[k + 1]);
  }
  given.limit = given['limit-s'] * 1000;
  return given;
}

// 20 profiles in [0.1, 0.9]; each object one of them within +-0.02, or (a share `noise`)
// random values.
const write_table = (path, { objects, indicators, noise }) => write_profile_table(path, {
  objects, indicators, seed: 24, scatter: 0.02, alone: (random) => random() < noise,
});

// An update sent by `action`, waited for until its answer is applied.
async function update(page, action, limit) {
  await page.evaluate(() => document.getElementById('wrapper').style.setProperty('--unapplied', '1'));
  await action();
  await page.waitForFunction(() => document.getElementById('wrapper').style.getPropertyValue('--unapplied') === '',
    null, { polling: 'raf', timeout: limit });
  const failure = await page.evaluate(() => document.getElementById('failure-message')?.textContent ?? '');
  if (failure) throw new Error(`the update failed: ${failure}`);
}

// Clicks `selector`: ms from the click's event until the answer is applied and two frames
// have passed (ms), and what that is made of: until the request went (before), the server
// until the answer's first byte (server), the answer's bytes coming in (transfer), and the
// page applying it and drawing (page).
async function timed_click(page, selector, limit) {
  await page.evaluate((selector) => {
    performance.clearResourceTimings();
    document.getElementById('wrapper').style.setProperty('--unapplied', '1');
    document.querySelector(selector).addEventListener('click', (event) => { window.bench_click = event.timeStamp; },
      { capture: true, once: true });
  }, selector);
  await page.click(selector);
  await page.waitForFunction(() => document.getElementById('wrapper').style.getPropertyValue('--unapplied') === '',
    null, { polling: 'raf', timeout: limit });
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const now = performance.now();
    const answer = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/reaction/pattern_func')).at(-1);
    resolve({
      ms: now - window.bench_click,
      before: answer.requestStart - window.bench_click,
      server: answer.responseStart - answer.requestStart,
      transfer: answer.responseEnd - answer.responseStart,
      page: now - answer.responseEnd,
      bytes: answer.encodedBodySize,
    });
  }))));
}

const current_step = (page) => page.$eval('#history li[aria-current="step"]', (line) => Number(line.dataset.step));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const given = options();
const dir = mkdtempSync(join(tmpdir(), 'browser-history-'));
const state = join(dir, 'state');
let workbench = null;
let browser = null;
try {
  const table = join(dir, 'table.csv');
  await write_table(table, given);
  console.log(`table: ${given.objects} objects x ${given.indicators} indicators, noise ${given.noise}, ` +
    `${(statSync(table).size / 1e6).toFixed(1)} MB; store in ${state}`);
  workbench = await start_workbench(PASSWORD, { STATE_DIR: state });
  browser = await launch_browser();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  page.setDefaultTimeout(given.limit);
  await open_gated(page, PASSWORD);

  const made = performance.now();
  await update(page, () => page.setInputFiles('#load-data input[type="file"]', table), given.limit);
  await update(page, () => page.click('#calculate'), given.limit);
  for (const [id, text] of [['input1', '1 2'], ['input1', '0 3']]) {
    await page.fill(`#${id}`, text);
    await update(page, () => page.press(`#${id}`, 'Enter'), given.limit);
  }
  const patterns = await page.evaluate(() => document.getElementById('wrapper-list').children.length);
  const last = await current_step(page);
  console.log(`steps made in ${((performance.now() - made) / 1000).toFixed(1)} s: ${last + 1} steps, ${patterns} patterns`);

  const moves = { undo: [], redo: [], jump: [] };
  for (let round = 0; round < given.rounds; round += 1) {
    moves.undo.push(await timed_click(page, '#undo', given.limit));
    moves.redo.push(await timed_click(page, '#redo', given.limit));
    moves.jump.push(await timed_click(page, '#history li[data-step="1"]', given.limit));
    moves.jump.push(await timed_click(page, `#history li[data-step="${last}"]`, given.limit));
  }
  if (await current_step(page) !== last) throw new Error('the moves did not come back to the last step');
  // A page that holds no other step's export link: another page brings in the current work
  // ("Show the current work") and undoes, which brings the whole link (cold), then redoes.
  moves['undo, cold'] = [];
  for (let round = 0; round < Math.min(2, given.rounds); round += 1) {
    const other = await browser.context.newPage();
    await other.setViewportSize({ width: 1280, height: 900 });
    other.setDefaultTimeout(given.limit);
    await open_gated(other, PASSWORD);
    await other.locator('#show-current-work').waitFor();
    await update(other, () => other.click('#show-current-work'), given.limit);
    moves['undo, cold'].push(await timed_click(other, '#undo', given.limit));
    await update(other, () => other.click('#redo'), given.limit);
    await other.close();
  }
  const parts = ['before', 'server', 'transfer', 'page'];
  for (const [name, runs] of Object.entries(moves)) {
    const ms = runs.map((run) => run.ms);
    console.log(`  ${name.padEnd(10)} median ${median(ms).toFixed(0)} ms, worst ${Math.max(...ms).toFixed(0)} ms; medians of its parts: ` +
      parts.map((part) => `${part} ${median(runs.map((run) => run[part])).toFixed(0)}`).join(', ') +
      ` ms; answer ${(median(runs.map((run) => run.bytes)) / 1e6).toFixed(2)} MB`);
  }
  const store = readdirSync(state).reduce((sum, name) => sum + statSync(join(state, name)).size, 0);
  console.log(`  ${'store'.padEnd(10)} ${(store / 1e6).toFixed(1)} MB on disk (the table and ${last + 1} steps)`);
} finally {
  if (browser) await browser.close();
  await stop_workbench(workbench);
  rmSync(dir, { recursive: true, force: true });
}
