// Helpers of the browser tests: the workbench process, the browser, the set-up and clean-up
// of a test, the shared tables, and a ZIP reader.
import { spawn } from 'node:child_process';
import { createWriteStream, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const PORT = 8050;
export const ORIGIN = `http://127.0.0.1:${PORT}`;
// WORKBENCH_EXECUTABLE points the tests at another build of the program.
const EXECUTABLE = process.env.WORKBENCH_EXECUTABLE
  ?? fileURLToPath(new URL('../../build/tunnel-clustering', import.meta.url));

function answers(url) {
  return new Promise((resolve) => {
    const request = http.get(url, (response) => {
      response.resume();
      resolve(response.statusCode === 200);
    });
    request.on('error', () => resolve(false));
    request.setTimeout(1000, () => request.destroy());
  });
}

// The real executable with the access password `password`, `environment` over this
// process's. It keeps its sessions in memory (STATE_DIR=off) unless `environment` names a
// state directory, so that no test writes into the home directory.
function spawn_workbench(password, environment, stdio) {
  return spawn(EXECUTABLE, [], {
    env: { ...process.env, STATE_DIR: 'off', ...environment, ACCESS_PASSWORD: password, OPEN_BROWSER: '0' }, stdio,
  });
}

// Starts the executable on port 8050 and resolves once the page answers.
export async function start_workbench(password, environment = {}) {
  const child = spawn_workbench(password, environment, ['ignore', 'pipe', 'pipe']);
  const workbench = { child, stdout: '', stderr: '', exited: null };
  child.stdout.on('data', (chunk) => { workbench.stdout += chunk; });
  child.stderr.on('data', (chunk) => { workbench.stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    workbench.exited = { code, signal };
    resolve(workbench.exited);
  }));
  workbench.exit_promise = exited;
  const spawned = new Promise((resolve, reject) => {
    child.on('spawn', resolve);
    child.on('error', reject);
  });
  await spawned;
  for (let attempt = 0; attempt < 300; attempt += 1) {
    if (workbench.exited) {
      throw new Error(`the workbench ended at start-up (${JSON.stringify(workbench.exited)}): ${workbench.stderr}`);
    }
    if (await answers(`${ORIGIN}/`)) return workbench;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await stop_workbench(workbench);
  throw new Error(`the workbench did not answer on ${ORIGIN}: ${workbench.stderr}`);
}

export async function stop_workbench(workbench) {
  if (!workbench || workbench.exited) return;
  workbench.child.kill('SIGTERM');
  await workbench.exit_promise;
}

// Runs the executable until it ends by itself, as a start-up that fails does (killed after
// 10 s); resolves with its exit code and what it wrote to stderr.
export function run_to_exit(password, environment = {}) {
  const child = spawn_workbench(password, environment, ['ignore', 'ignore', 'pipe']);
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  return new Promise((resolve) => child.on('exit', (code) => {
    clearTimeout(timer);
    resolve({ code, stderr });
  }));
}

// How every Chromium of the tests starts: headless, quiet, asking nothing at its first run.
const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
};

// Chromium with a fresh profile; returns the context and a function that removes both.
export async function launch_browser() {
  const profile = mkdtempSync(join(tmpdir(), 'workbench-profile-'));
  const context = await chromium.launchPersistentContext(profile, { ...CHROMIUM, acceptDownloads: true });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// One Chromium whose checks each take a fresh context of their own (cookies, storage and
// pages apart), as several testers would share one browser; close() ends the browser.
export async function launch_shared_browser() {
  const browser = await chromium.launch(CHROMIUM);
  return { browser, new_context: () => browser.newContext({ acceptDownloads: true }), close: () => browser.close() };
}

// ---- the set-up of a test ----------------------------------------------------------------

// Starts the workbench (start_workbench with `password` and `environment`) and `browsers`
// browsers made by `launch`, runs body(run) and, whatever happens, closes the browsers and
// stops the workbench. `run` holds `workbench`, `browsers`, `browser` (the first) and
// restart(), which stops the workbench and starts it again as before (its store kept).
export async function with_workbench(password, body, { environment = {}, browsers = 1, launch = launch_browser } = {}) {
  const run = { workbench: await start_workbench(password, environment), browsers: [] };
  run.restart = async () => {
    await stop_workbench(run.workbench);
    run.workbench = await start_workbench(password, environment);
    return run.workbench;
  };
  try {
    for (let i = 0; i < browsers; i += 1) run.browsers.push(await launch());
    [run.browser] = run.browsers;
    return await body(run);
  } finally {
    for (const browser of run.browsers) await browser.close();
    await stop_workbench(run.workbench);
  }
}

// Runs body(browser) with a browser of its own (launch_browser) and closes it whatever happens.
export async function with_browser(body) {
  const browser = await launch_browser();
  try {
    return await body(browser);
  } finally {
    await browser.close();
  }
}

// Runs body(path) with a fresh temporary directory named from `prefix`, and removes it with
// all it holds whatever happens.
export async function with_temporary_directory(prefix, body) {
  const path = mkdtempSync(join(tmpdir(), prefix));
  try {
    return await body(path);
  } finally {
    rmSync(path, { recursive: true, force: true });
  }
}

// The array into which the script errors of `pages` gather, by their messages; a test ends
// asserting it empty.
export function gather_page_errors(...pages) {
  const page_errors = [];
  for (const page of pages) page.on('pageerror', (error) => page_errors.push(error.message));
  return page_errors;
}

// The page a browser of launch_browser opens with, or a new one.
export const first_page = async (browser) => browser.context.pages()[0] ?? browser.context.newPage();

// Playwright takes a page's file choosers only while it listens for them, and its first
// listener goes out without waiting for the browser to take it: a chooser opened by the very
// next action (page.waitForEvent('filechooser') beside a key press) can come first, go
// unheard, and be closed by the headless browser with nothing chosen, though the page opened
// it within the key's activation. A page that opens choosers listens from its start.
export function listen_for_file_choosers(page) {
  page.on('filechooser', () => {});
  return page;
}

// Names of the entries of a ZIP archive, read from its central directory.
export function zip_entry_names(archive) {
  const END = 0x06054b50;
  const ENTRY = 0x02014b50;
  let end = -1;
  for (let at = archive.length - 22; at >= Math.max(0, archive.length - 22 - 65535); at -= 1) {
    if (archive.readUInt32LE(at) === END) { end = at; break; }
  }
  if (end < 0) throw new Error('no end of central directory');
  const count = archive.readUInt16LE(end + 10);
  let at = archive.readUInt32LE(end + 16);
  const names = [];
  for (let i = 0; i < count; i += 1) {
    if (archive.readUInt32LE(at) !== ENTRY) throw new Error(`no central directory entry at ${at}`);
    const name_length = archive.readUInt16LE(at + 28);
    const extra_length = archive.readUInt16LE(at + 30);
    const comment_length = archive.readUInt16LE(at + 32);
    names.push(archive.toString('utf8', at + 46, at + 46 + name_length));
    at += 46 + name_length + extra_length + comment_length;
  }
  return names;
}

// ---- tables ------------------------------------------------------------------------------

// Twelve objects of four indicators in three tight groups of four (A, B and C).
export const THREE_GROUPS = [
  'Object,i1,i2,i3,i4',
  'A1,0.10,0.12,0.11,0.10', 'A2,0.11,0.13,0.12,0.11', 'A3,0.12,0.11,0.10,0.12', 'A4,0.10,0.10,0.12,0.13',
  'B1,0.50,0.52,0.51,0.50', 'B2,0.51,0.53,0.52,0.51', 'B3,0.52,0.51,0.50,0.52', 'B4,0.50,0.50,0.52,0.53',
  'C1,0.90,0.88,0.89,0.90', 'C2,0.89,0.87,0.88,0.89', 'C3,0.88,0.89,0.90,0.88', 'C4,0.90,0.90,0.88,0.87',
].join('\n') + '\n';

// mulberry32: the same numbers for the same seed, on any machine.
function random_source(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A table file at `path` of `objects` objects around 20 profiles in [0.1, 0.9], from `seed`:
// object i (labelled label(i)) lies within +-`scatter` of a profile, clamped to [0, 1] when
// `clamp`, unless alone(random) holds, which gives it random values. Written as it is made,
// so that a table of a million objects never stands whole in memory.
export async function write_profile_table(path, { objects, indicators, seed, scatter, alone, clamp = false,
  label = (i) => `O${i}`, indicator = (j) => `i${j + 1}` }) {
  const random = random_source(seed);
  const profiles = Array.from({ length: 20 }, () => Array.from({ length: indicators }, () => 0.1 + 0.8 * random()));
  const out = createWriteStream(path);
  const write = (text) => new Promise((resolve) => { if (out.write(text)) resolve(); else out.once('drain', resolve); });
  await write(['Object', ...Array.from({ length: indicators }, (_, j) => indicator(j))].join(',') + '\n');
  const near = (centre) => {
    const value = centre + (random() * 2 - 1) * scatter;
    return clamp ? Math.min(1, Math.max(0, value)) : value;
  };
  let chunk = '';
  for (let i = 0; i < objects; i += 1) {
    const random_values = alone(random);
    const profile = profiles[Math.floor(random() * profiles.length)];
    let row = label(i);
    for (let j = 0; j < indicators; j += 1) row += ',' + (random_values ? random() : near(profile[j])).toFixed(4);
    chunk += row + '\n';
    if (chunk.length > 1 << 20) {
      await write(chunk);
      chunk = '';
    }
  }
  await write(chunk);
  await new Promise((resolve) => out.end(resolve));
}

// A table file of `rows` objects of `cols` values in [0, 1) with `decimals` decimals, from
// a fixed `seed`; object i is labelled label(i).
export function value_table(rows, cols, { seed = 1, decimals = 6, label = (i) => i } = {}) {
  let state = seed;
  const unit = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return (state / 2147483648).toFixed(decimals);
  };
  const lines = [['id', ...Array.from({ length: cols }, (_, c) => `x${c}`)].join(',')];
  for (let i = 0; i < rows; i += 1) lines.push([label(i), ...Array.from({ length: cols }, unit)].join(','));
  return lines.join('\n') + '\n';
}

// A pattern-number file for the same objects: object i in pattern i mod `groups`.
export const numbers_table = (rows, groups, label = (i) => i) => ['Object,Pattern',
  ...Array.from({ length: rows }, (_, i) => `${label(i)},${i % groups}`)].join('\n') + '\n';

// ---- page helpers ------------------------------------------------------------------------

export const reaction_url = (name) => `${ORIGIN}/reaction/${name}`;

// A file for a file chooser: `name`, holding `text` as CSV.
export const csv_file = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text) });

// A new page of `browser`, 1200 × 800, past the gate with the data table `data` and the
// pattern numbers `numbers` uploaded; the page's script errors gather in `page_errors`.
export async function page_with_table(browser, password, data, numbers) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1200, height: 800 });
  const page_errors = gather_page_errors(page);
  await open_gated(page, password);
  await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('data.csv', data)));
  await update(page, () => page.setInputFiles('#load-patterns input[type="file"]', csv_file('numbers.csv', numbers)));
  return { page, page_errors };
}

// Runs `action` and resolves with the answer of the reaction it sends.
export async function answer_of(page, reaction, action) {
  const answer = page.waitForResponse((response) => response.url() === reaction_url(reaction));
  await action();
  return answer;
}

// An applied answer replaces the whole inline style of the elements it styles, so a mark
// put into that style beforehand disappears exactly when the answer has been applied.
export async function mark(page, id) {
  await page.evaluate((id) => document.getElementById(id).style.setProperty('--unapplied', '1'), id);
}
export async function applied(page, id) {
  await page.waitForFunction(
    (id) => document.getElementById(id).style.getPropertyValue('--unapplied') === '', id);
}

// An update sent by `action`; resolves once a successful answer is on the page.
export async function update(page, action) {
  await mark(page, 'wrapper');
  const answer = await answer_of(page, 'pattern_func', action);
  if (answer.status() === 200) await applied(page, 'wrapper');
  return answer;
}

// Types `text` into a field and commits it with Enter, or by leaving the field.
export async function submit(page, id, text, how = 'Enter') {
  await page.fill(`#${id}`, text);
  if (how === 'Enter') await page.press(`#${id}`, 'Enter');
  else await page.locator(`#${id}`).blur();
}

// Submits a password and waits until the gate's answer is on the page.
export async function gate(page, text, how = 'Enter') {
  await mark(page, 'password-div');
  const answer = await answer_of(page, 'check_password', () => submit(page, 'password-input', text, how));
  if (answer.status() !== 200) throw new Error(`the gate answered ${answer.status()}`);
  await applied(page, 'password-div');
}

// Loads the page in `page`, waits for the chart library and passes the gate with
// `password`: how the tests and the benchmarks begin.
export async function open_gated(page, password) {
  await page.goto(`${ORIGIN}/`);
  await page.waitForFunction(() => window.Chart !== undefined);
  await gate(page, password);
  return page;
}

// The page point of value `value` at indicator `j` in the chart drawn on the canvas of `selector`.
export const chart_point = (page, selector, j, value) => page.evaluate(({ selector, j, value }) => {
  const canvas = document.querySelector(selector);
  const chart = window.Chart.getChart(canvas);
  const box = canvas.getBoundingClientRect();
  return { x: box.left + chart.scales.x.getPixelForValue(j), y: box.top + chart.scales.y.getPixelForValue(value) };
}, { selector, j, value });

// The lines of the pattern list, shown or not.
export const list_lines = (page) => page.$$eval('#wrapper-list > div', (rows) => rows.map((row) => row.textContent));
