// The pattern charts in the browser: how long "Draw interactive charts" takes until the
// cards in view are drawn and the page is idle, the longest task on the page's main thread
// after the answer, paging through many cards, hover and "Find object" at 100 000 objects,
// the page's JS heap, and the size and parse time of the answer that carries the cards.
// Starts the executable on port 8050 (run it inside its own network namespace):
//   unshare -n bash -c 'ip link set lo up && node bench/browser_charts.mjs'
//   WORKBENCH_EXECUTABLE=/path/to/other/tunnel-clustering ... (to measure another build)
// CASES=small,10k,100k,10kx10k,1kx500,blank picks the cases (blank: the browser alone);
// LIMIT_S (default 120) bounds each wait.
import {
  launch_browser, numbers_table, open_gated, start_workbench, stop_workbench, value_table,
} from '../tests/browser/support.mjs';

const PASSWORD = 'benchmarkpasswd';
const LIMIT_MS = Number(process.env.LIMIT_S ?? 120) * 1000;
const CASES = (process.env.CASES ?? 'small,10k,100k,10kx10k,1kx500,blank').split(',');

// Objects labelled P0, P1, ... with three decimals, as tables usually hold them.
const label = (i) => `P${i}`;
const table = (rows, cols) => value_table(rows, cols, { seed: 7, decimals: 3, label });
const numbers = (rows, groups) => numbers_table(rows, groups, label);

const file = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text) });

async function open_page(context) {
  return open_gated(await context.newPage(), PASSWORD);
}

async function update(page, action) {
  await page.evaluate(() => document.getElementById('wrapper').style.setProperty('--unapplied', '1'));
  const answer = page.waitForResponse((response) => response.url().endsWith('/reaction/pattern_func'), { timeout: LIMIT_MS });
  await action();
  const response = await answer;
  await page.waitForFunction(() => document.getElementById('wrapper').style.getPropertyValue('--unapplied') === '',
    null, { polling: 'raf', timeout: LIMIT_MS });
  return response;
}

// In the page: the longest task since `mark`, and whether every card in view shows its
// chart with all its traces drawn.
const page_probe = () => {
  performance.setResourceTimingBufferSize(100000);
  window.bench_tasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.bench_tasks.push([entry.startTime, entry.duration]);
  }).observe({ type: 'longtask', buffered: false });
};

// The cards in view are found by halving (all cards have one height), so that the probe
// itself does not lay out ten thousand cards a frame.
const visible_drawn = () => {
  const cards = document.getElementById('wrapper-charts').children;
  if (!cards.length) return false;
  const height = window.innerHeight;
  let lo = 0;
  let hi = cards.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (cards[mid].getBoundingClientRect().bottom <= 0) lo = mid + 1; else hi = mid;
  }
  for (let i = lo; i < cards.length && cards[i].getBoundingClientRect().top < height; i += 1) {
    const canvas = cards[i].querySelector('canvas');
    if (!(canvas && window.Chart.getChart(canvas) && cards[i].querySelector('[data-traces="drawn"]'))) return false;
  }
  return true;
};

const fmt = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms.toFixed(0)} ms`);

// Clicks "Draw interactive charts": ms from the click's event until the visible cards are
// drawn and two frames have passed, the longest task after the answer, the answer.
async function draw(page) {
  await page.evaluate(page_probe);
  await page.evaluate(() => document.getElementById('draw').addEventListener('click', (event) => {
    window.bench_click = event.timeStamp;
  }, { capture: true, once: true }));
  let ms = Infinity;
  let answer_at = 0;
  let response;
  try {
    response = await update(page, () => page.click('#draw'));
    answer_at = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((entry) => entry.name.endsWith('/reaction/pattern_func')).at(-1).responseEnd);
    await page.waitForFunction(visible_drawn, null, { polling: 'raf', timeout: LIMIT_MS });
    ms = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      resolve(performance.now() - window.bench_click);
    }))));
  } catch (failure) {
    console.error(`  (${failure.message.split('\n')[0]})`);
    return { ms: Infinity, longest: NaN, response };
  }
  const longest = await page.evaluate((after) => Math.max(0, ...window.bench_tasks
    .filter(([start]) => start >= after - 1).map(([, duration]) => duration)), answer_at);
  return { ms, longest, response };
}

async function heap_mb(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('HeapProfiler.collectGarbage');
  const { usedSize } = await session.send('Runtime.getHeapUsage');
  await session.detach();
  return usedSize / 1048576;
}

// Pointer moves over the first card's plot, worst of 20: the time the page takes to find
// and draw the highlight and its label (from the start of the event's dispatch to its
// end), and the time from the event to the next animation frame.
async function hover(page, blank = false) {
  const canvas = page.locator('#wrapper-charts canvas').first();
  await canvas.scrollIntoViewIfNeeded();
  if (!blank) await page.waitForFunction(() => document.querySelector('#wrapper-charts > .card [data-traces="drawn"]'));
  await page.waitForTimeout(500);
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + 2, box.y + 2);
  await page.evaluate(() => {
    window.addEventListener('pointermove', (event) => {
      window.bench_move = { at: event.timeStamp, started: performance.now() };
    }, { capture: true });
    window.addEventListener('pointermove', () => { window.bench_move.handled = performance.now(); });
  });
  let handled = 0;
  let frame = 0;
  for (let i = 0; i < 20; i += 1) {
    const x = box.x + box.width * (0.15 + 0.7 * (i / 19));
    const y = box.y + box.height * (0.3 + 0.4 * ((i * 7) % 20) / 19);
    await page.evaluate(() => { window.bench_move = null; });
    await page.mouse.move(x, y);
    const [draw_ms, frame_ms] = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
      const move = window.bench_move;
      resolve(move ? [move.handled - move.started, performance.now() - move.at] : [NaN, NaN]);
    })));
    handled = Math.max(handled, draw_ms);
    frame = Math.max(frame, frame_ms);
  }
  return { handled, frame };
}

// "Find object" for the last label: ms from Enter to the trace highlighted in its card.
async function find(page, label) {
  if (await page.locator('#find-object').count() === 0) return NaN;
  await page.focus('#find-object');
  await page.fill('#find-object', label);
  return page.evaluate((label) => new Promise((resolve) => {
    const field = document.getElementById('find-object');
    const result = document.getElementById('find-object-result');
    const started = performance.now();
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    requestAnimationFrame(() => resolve(result.textContent.startsWith(label) ? performance.now() - started : NaN));
  }), label);
}

// Ms from the click until wrapper-charts holds all `count` cards (past the first screens
// they are built a slice a task, beside the drawing of the cards in view).
async function all_built(page, count) {
  await page.waitForFunction((count) => document.getElementById('wrapper-charts').children.length >= count,
    count, { polling: 'raf', timeout: LIMIT_MS });
  return page.evaluate(() => performance.now() - window.bench_click);
}

// PageDown from the top over `presses` screens, once every card is there: the longest frame
// and how many frames took longer than 50 ms (the longest alone is at the mercy of whatever
// else the machine runs), and what the page's main thread did in the frames the browser
// reports as long (long-animation-frame): the page's scripts (those of 5 ms or more), style,
// layout and paint after
// them, and the rest (input, shorter scripts, other tasks, or the thread waiting for a core).
async function paging(page, presses) {
  await page.evaluate(() => window.scrollTo(0, document.getElementById('wrapper-charts').offsetTop));
  await page.evaluate(() => {
    window.bench_long_frames = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        const scripts = entry.scripts.reduce((sum, script) => sum + script.duration, 0);
        const rendering = entry.styleAndLayoutStart ? entry.startTime + entry.duration - entry.styleAndLayoutStart : 0;
        window.bench_long_frames.push([entry.duration, scripts, rendering]);
      }
    }).observe({ type: 'long-animation-frame', buffered: false });
    window.bench_frames = [];
    let last = performance.now();
    const tick = (now) => { window.bench_frames.push(now - last); last = now; if (!window.bench_stop) requestAnimationFrame(tick); };
    window.bench_stop = false;
    requestAnimationFrame(tick);
  });
  await page.locator('body').click({ position: { x: 2, y: 2 } });
  for (let i = 0; i < presses; i += 1) await page.keyboard.press('PageDown');
  await page.keyboard.press('End');
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  const frames = await page.evaluate(() => { window.bench_stop = true; return window.bench_frames.slice(1); });
  const long = await page.evaluate(() => window.bench_long_frames);
  const total = (k) => long.reduce((sum, entry) => sum + entry[k], 0);
  return {
    longest: Math.max(...frames), over: frames.filter((ms) => ms > 51).length, count: frames.length,
    long: { count: long.length, ms: total(0), scripts: total(1), rendering: total(2) },
  };
}

const paging_text = ({ longest, over, count, long }) => `longest frame ${fmt(longest)}, ${over} of ${count} frames over 50 ms`
  + ` (${long.count} long animation frames, ${fmt(long.ms)}: scripts ${fmt(long.scripts)}, style, layout and paint`
  + ` ${fmt(long.rendering)}, the rest ${fmt(Math.max(0, long.ms - long.scripts - long.rendering))})`;

// The same update again, asking for the cards in full: the answer's size and JSON.parse time.
async function answer_figures(page, response) {
  const body = response.request().postDataJSON();
  body.shown = [null, null];
  return page.evaluate(async (body) => {
    const answer = await fetch('/reaction/pattern_func', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const text = await answer.text();
    const started = performance.now();
    JSON.parse(text);
    return { mb: text.length / 1048576, parse_ms: performance.now() - started };
  }, body);
}

async function run_case(context, name, rows, cols, groups, extra) {
  const page = await open_page(context);
  await update(page, () => page.setInputFiles('#load-data input[type="file"]', file('data.csv', table(rows, cols))));
  await update(page, () => page.setInputFiles('#load-patterns input[type="file"]', file('numbers.csv', numbers(rows, groups))));
  const drawn = await draw(page);
  const line = [`${name}: draw ${drawn.ms === Infinity ? `> ${fmt(LIMIT_MS)}` : fmt(drawn.ms)}`,
    `longest task after the answer ${Number.isNaN(drawn.longest) ? '-' : fmt(drawn.longest)}`];
  if (drawn.ms !== Infinity) {
    if (extra.answer) {
      const answer = await answer_figures(page, drawn.response);
      line.push(`answer ${answer.mb.toFixed(1)} MB, JSON.parse ${fmt(answer.parse_ms)}`);
    }
    if (extra.heap) line.push(`JS heap ${(await heap_mb(page)).toFixed(0)} MB`);
    if (extra.hover) {
      const moved = await hover(page);
      line.push(`hover: highlight drawn ${moved.handled.toFixed(1)} ms, next frame ${fmt(moved.frame)} after the event (worst of 20)`);
    }
    if (extra.find) line.push(`find ${fmt(await find(page, `P${rows - 1}`))}`);
    if (extra.paging) line.push(`all ${groups} cards built ${fmt(await all_built(page, groups))}`);
    if (extra.paging) line.push(`PageDown x${extra.paging} then End: ${paging_text(await paging(page, extra.paging))}`);
  }
  console.log(line.join('; '));
  await page.close();
}

// What the browser alone costs: a page of one blank canvas in a block as tall as 10 000 cards,
// hovered and paged as the cards are. The hover's frame and the paging frames of the cases
// above are to be read against these.
async function run_blank(context) {
  const page = await context.newPage();
  await page.setContent('<div id="wrapper-charts" style="height: 3600000px">'
    + '<canvas width="600" height="300" style="border: 1px solid"></canvas></div>');
  const moved = await hover(page, true);
  const paged = await paging(page, 200);
  console.log(`blank page (the browser alone): hover: next frame ${fmt(moved.frame)} after the event (worst of 20); `
    + `PageDown x200 then End: ${paging_text(paged)}`);
  await page.close();
}

// A fresh workbench for every case: the draw button acts on the first click of a page only
// while the workspace has not seen more clicks.
const browser = await launch_browser();
try {
  console.log(`executable: ${process.env.WORKBENCH_EXECUTABLE ?? 'build/tunnel-clustering'}`);
  const all = {
    small: ['300 objects in 5 patterns', 300, 16, 5, {}],
    '10k': ['10 000 objects in 20 patterns', 10000, 16, 20, { hover: true }],
    '100k': ['100 000 objects in 20 patterns', 100000, 16, 20, { answer: true, heap: true, hover: true, find: true }],
    '10kx10k': ['10 000 objects in 10 000 patterns', 10000, 16, 10000, { paging: 200 }],
    '1kx500': ['1 000 objects in 500 patterns', 1000, 16, 500, {}],
  };
  for (const key of CASES) {
    if (key === 'blank') {
      await run_blank(browser.context);
      continue;
    }
    const workbench = await start_workbench(PASSWORD);
    try {
      await run_case(browser.context, ...all[key]);
    } finally {
      await stop_workbench(workbench);
    }
  }
} finally {
  await browser.close();
}
