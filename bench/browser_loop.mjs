// The analyst's whole loop in the browser, step by step, against the real executable: a
// table chosen in "Upload data" until the status shows, "Calculate patterns" (defaults),
// "Draw interactive charts" until the first card's traces are on screen, "Find object" for
// one label, "Download charts as zip" until the file is saved, and the server's peak
// resident memory (VmHWM). Each step also gives the CPU time that the server and
// Chromium's processes (by kind: renderer, browser, network, ...) used in it. Binds port
// 8050: run it inside its own network namespace:
//   unshare -n bash -c 'ip link set lo up && node bench/browser_loop.mjs'
// Options:
//   --shape groups|patterns|random   20 profile groups (scatter +-0.03) and 5 % objects of
//                                     random values (default); 20 patterns without outliers;
//                                     objects of random values alone
//   --objects N                       default 1 000 000 (random: 50 000)
//   --indicators N                    default 16
//   --seed N                          default 23
//   --exe PATH                        the executable (default build/tunnel-clustering)
//   --base PATH                       a second executable run first, for a before and after
//   --steps upload,calculate,draw,find,archive   the steps to run (default these; "built" after
//                                     "draw" waits until every card is built, timed from the
//                                     draw's end, so that find and the archive start on a
//                                     page that builds no more)
//   --limit-s N                       bounds each step's wait (default 900)
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch_browser, ORIGIN, write_profile_table } from '../tests/browser/support.mjs';

const PASSWORD = 'loopbenchpassword';

function options() {
  const given = {
    shape: 'groups', objects: null, indicators: 16, seed: 23,
    exe: fileURLToPath(new URL('../build/tunnel-clustering', import.meta.url)), base: null,
    steps: 'upload,calculate,draw,find,archive', 'limit-s': 900,
  };
  const args = process.argv.slice(2);
  for (let k = 0; k < args.length; k += 2) {
    const name = args[k].replace(/^--/, '');
    if (!(name in given) || args[k + 1] === undefined) throw new Error(`unknown option or no value: ${args[k]}`);
    given[name] = args[k + 1];
  }
  if (!['groups', 'patterns', 'random'].includes(given.shape)) throw new Error(`no shape ${given.shape}`);
  given.objects = Number(given.objects ?? (given.shape === 'random' ? 50000 : 1000000));
  given.indicators = Number(given.indicators);
  given.seed = Number(given.seed);
  given.limit = Number(given['limit-s']) * 1000;
  given.steps = given.steps.split(',');
  return given;
}

// ---- the table -----------------------------------------------------------------------------

const label_of = (i) => `O${String(i).padStart(7, '0')}`;

// Writes the table to `path`: groups: each object its group's profile plus uniform scatter
// of +-0.03, every 20th object (5 %) random values instead; patterns: the same without
// the random objects; random: random values only. Profiles lie in [0.1, 0.9].
const write_table = (path, { shape, objects, indicators, seed }) => write_profile_table(path, {
  objects, indicators, seed, scatter: 0.03, clamp: true, label: label_of, indicator: (j) => `indicator_${j + 1}`,
  alone: (random) => shape === 'random' || (shape === 'groups' && random() < 0.05),
});

// ---- the server ------------------------------------------------------------------------------

function answers(url) {
  return new Promise((resolve) => {
    const request = http.get(url, (response) => { response.resume(); resolve(response.statusCode === 200); });
    request.on('error', () => resolve(false));
    request.setTimeout(1000, () => request.destroy());
  });
}

async function start_server(exe) {
  const child = spawn(exe, [], {
    env: { ...process.env, ACCESS_PASSWORD: PASSWORD, OPEN_BROWSER: '0' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let attempt = 0; attempt < 300; attempt += 1) {
    if (child.exitCode !== null) throw new Error(`${exe} ended at start-up: ${stderr}`);
    if (await answers(`${ORIGIN}/`)) return { child, exited, stderr: () => stderr };
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  child.kill('SIGTERM');
  throw new Error(`${exe} did not answer on ${ORIGIN}`);
}

// The server's peak resident memory so far, in MiB.
function peak_mib(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'));
  return Number(line.split(/\s+/)[1]) / 1024;
}

// CPU seconds (user and system) that the process `pid` has used so far.
function cpu_s(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in ticks of 1/100 s
  } catch {
    return 0;  // gone
  }
}

// CPU seconds that Chromium's running processes have used so far, by kind of process
// (browser, renderer, network, ...; one browser at a time).
function browser_cpu_s() {
  const used = {};
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/comm`, 'utf8').trim() !== 'chromium') continue;
      const command = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      const kind = /--utility-sub-type=network\./.test(command) ? 'network' : (/--type=([a-z-]+)/.exec(command)?.[1] ?? 'browser');
      used[kind] = (used[kind] ?? 0) + cpu_s(name);
    } catch { /* gone */ }
  }
  return used;
}

// What each kind of process used between two readings, largest first: "renderer 5.1 s, ...".
function browser_cpu_text(before, after) {
  const used = Object.entries(after).map(([kind, s]) => [kind, s - (before[kind] ?? 0)]).filter(([, s]) => s >= 0.05);
  const sum = used.reduce((total, [, s]) => total + s, 0);
  return `${sum.toFixed(1)} s` + (used.length ? ` (${used.sort((a, b) => b[1] - a[1]).map(([k, s]) => `${k} ${s.toFixed(1)}`).join(', ')})` : '');
}

// ---- the loop ----------------------------------------------------------------------------------

// Marks an element's inline style: an applied answer replaces it.
const mark = (page, id) => page.evaluate((id) => document.getElementById(id).style.setProperty('--unapplied', '1'), id);
const applied = (page, id, limit) => page.waitForFunction(
  (id) => document.getElementById(id).style.getPropertyValue('--unapplied') === '', id, { polling: 50, timeout: limit });

async function run_loop(exe, table, given) {
  const server = await start_server(exe);
  const browser = await launch_browser();
  const times = {};
  const timed = async (name, work) => {
    if (!given.steps.includes(name)) return;
    const started = performance.now();
    const [server_before, browser_before] = [cpu_s(server.child.pid), browser_cpu_s()];
    await work();
    times[name] = (performance.now() - started) / 1000;
    const server_used = cpu_s(server.child.pid) - server_before;
    console.log(`  ${name.padEnd(10)} ${times[name].toFixed(2)} s   (CPU: server ${server_used.toFixed(1)} s, ` +
      `Chromium ${browser_cpu_text(browser_before, browser_cpu_s())})`);
  };
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    page.setDefaultTimeout(given.limit);
    await page.goto(`${ORIGIN}/`);
    await page.waitForFunction(() => window.Chart !== undefined);
    await mark(page, 'password-div');
    await page.fill('#password-input', PASSWORD);
    await page.press('#password-input', 'Enter');
    await applied(page, 'password-div', given.limit);

    const whole = performance.now();
    await timed('upload', async () => {
      await mark(page, 'wrapper');
      await page.setInputFiles('#load-data input[type="file"]', table);
      await applied(page, 'wrapper', given.limit);
      const status = await page.evaluate(() => document.getElementById('wrapper').firstChild?.nodeValue ?? '');
      if (!status.startsWith('Clustering will be applied')) {
        throw new Error(`no status after the upload: ${await page.textContent('#failure-message').catch(() => '')}`);
      }
    });
    await timed('calculate', async () => {
      await mark(page, 'wrapper');
      await page.click('#calculate');
      await applied(page, 'wrapper', given.limit);
    });
    const patterns = await page.evaluate(() => document.getElementById('wrapper-list').children.length);
    await timed('draw', async () => {
      await page.click('#draw');
      await page.waitForFunction(() => {
        const card = document.querySelector('#wrapper-charts > .card');
        return card && card.querySelector('[data-traces="drawn"]');
      }, null, { polling: 'raf', timeout: given.limit });
    });
    await timed('built', () => page.waitForFunction(
      (count) => document.querySelectorAll('#wrapper-charts > .card').length === count, patterns, { polling: 200, timeout: given.limit }));
    // Typed, then timed in the page from Enter until its result and the card are on screen
    // (two frames later), so that the driver's round trips are not counted.
    if (given.steps.includes('find')) {
      const label = label_of(Math.floor(given.objects / 2) + 1);
      await page.fill('#find-object', label);
      const found = await page.evaluate(async (label) => {
        const started = performance.now();
        document.getElementById('find-object').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        await frame();
        await frame();
        const text = document.getElementById('find-object-result').textContent;
        return { ms: performance.now() - started, text, ok: text.startsWith(`${label} is in`) };
      }, label);
      if (!found.ok) throw new Error(`find: ${found.text}`);
      times.find = found.ms / 1000;
      console.log(`  ${'find'.padEnd(10)} ${times.find.toFixed(2)} s   (${found.text})`);
    }
    let archive_bytes = 0;
    await timed('archive', async () => {
      const download = page.waitForEvent('download', { timeout: given.limit });
      await page.click('#draw-save');
      // The file as the browser saved it (gone with the browser): a copy elsewhere
      // (saveAs) would add Playwright's own copy of the whole archive to the step.
      archive_bytes = statSync(await (await download).path()).size;
    });
    times.loop = (performance.now() - whole) / 1000;
    const peak = peak_mib(server.child.pid);
    console.log(`  ${'loop'.padEnd(10)} ${times.loop.toFixed(2)} s` +
      `   (${patterns} patterns${archive_bytes ? `, archive ${(archive_bytes / 1e6).toFixed(1)} MB` : ''})`);
    console.log(`  ${'peak RSS'.padEnd(10)} ${peak.toFixed(0)} MiB (VmHWM of the server)`);
    times.peak_mib = peak;
    return times;
  } finally {
    await browser.close();
    server.child.kill('SIGTERM');
    await server.exited;
  }
}

const given = options();
const dir = mkdtempSync(join(tmpdir(), 'browser-loop-'));
try {
  const table = join(dir, `table_${given.shape}_${given.objects}x${given.indicators}.csv`);
  const made = performance.now();
  await write_table(table, given);
  console.log(`table: ${given.shape}, ${given.objects} objects x ${given.indicators} indicators, ` +
    `${(statSync(table).size / 1e6).toFixed(1)} MB (made in ${((performance.now() - made) / 1000).toFixed(1)} s)`);
  const runs = given.base ? [['base', given.base], ['this', given.exe]] : [['this', given.exe]];
  const results = {};
  for (const [name, exe] of runs) {
    console.log(`${name}: ${exe}`);
    results[name] = await run_loop(exe, table, given);
  }
  if (given.base) {
    console.log('step        base        this');
    for (const step of [...given.steps, 'loop', 'peak_mib']) {
      const [a, b] = [results.base[step], results.this[step]];
      if (a === undefined || b === undefined) continue;
      console.log(`${step.padEnd(10)} ${a.toFixed(2).padStart(9)} ${b.toFixed(2).padStart(11)}`);
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
