// The chart cards in a real browser: cards drawn near the view and released far from it,
// the legend of every trace, hover, zoom, "Find object", the "pattern means" chart, the
// line that says the cards are out of date, and the progress of the chart archive.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  chart_point, csv_file, gather_page_errors, launch_shared_browser, numbers_table, open_gated, page_with_table, submit, update,
  value_table, with_workbench,
} from './support.mjs';

const PASSWORD = 'chartspassword';
const INDICATORS = ['i1', 'i2', 'i3', 'i4'];

// 600 objects: pattern 0 holds the first 500, patterns 1 to 50 two each, one low and one
// high, every pattern's pair a little higher than the one before; the label "S" is carried
// by an object of pattern 0 and one of pattern 50.
const OBJECTS = 600;
const label_of = (k) => (k === 3 || k === 598 ? 'S' : `P${k}`);
const pattern_of = (k) => (k < 500 ? 0 : 1 + Math.floor((k - 500) / 2));
function values_of(k) {
  if (k < 500) return INDICATORS.map((_, j) => 0.1 + 0.0002 * k + 0.01 * j);
  const p = pattern_of(k);
  return INDICATORS.map((_, j) => (k % 2 ? 0.5 : 0.05) + 0.006 * p + 0.02 * j);
}
const round = (value) => Number(value.toFixed(4));
const DATA = ['Object,' + INDICATORS.join(','),
  ...Array.from({ length: OBJECTS }, (_, k) => [label_of(k), ...values_of(k).map((v) => round(v))].join(','))].join('\n') + '\n';
const NUMBERS = ['Object,Pattern', ...Array.from({ length: OBJECTS }, (_, k) => `${label_of(k)},${pattern_of(k)}`)].join('\n') + '\n';

const OUT_OF_DATE = 'These charts show the patterns before the last change; click "Draw interactive charts" to draw them again.';

// What a card shows: its title, and once drawn its chart's name, legend and y range.
const card = (page, index) => page.evaluate((index) => {
  const block = document.querySelectorAll('#wrapper-charts > .card')[index];
  const canvas = block.querySelector('canvas[role="img"]');
  const chart = canvas && window.Chart.getChart(canvas);
  const legend = block.querySelector('[role="group"]');
  return {
    title: block.querySelector('[role="heading"]').textContent,
    height: block.getBoundingClientRect().height,
    label: canvas && canvas.getAttribute('aria-label'),
    first: legend && legend.firstElementChild.textContent,
    count: legend && legend.children[1].textContent,
    rows: legend ? [...legend.querySelectorAll('ul > li')].map((item) => item.textContent) : null,
    y: chart && [chart.options.scales.y.min, chart.options.scales.y.max],
    ticks: chart && chart.scales.x.ticks.map((tick) => tick.label),
  };
}, index);

const drawn_cards = (page) => page.$$eval('#wrapper-charts > .card', (blocks) => blocks
  .map((block, i) => (block.querySelector('canvas[role="img"]') ? i : -1)).filter((i) => i >= 0));

// The page point of value `value` at indicator `j` in the chart of `selector`'s canvas,
// scrolled into view.
async function point_of(page, selector, j, value) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  return chart_point(page, selector, j, value);
}

const tip_of = (page, selector) => page.evaluate((selector) => {
  const tip = document.querySelector(selector).parentElement.querySelector('[role="status"]');
  return tip.style.display === 'none' ? null : tip.textContent;
}, selector);

// Whether anything is drawn on the highlight layer over a chart.
const highlighted = (page, selector) => page.evaluate((selector) => {
  const layer = document.querySelector(selector).parentElement.querySelector('canvas[aria-hidden="true"]');
  const pixels = layer.getContext('2d').getImageData(0, 0, layer.width, layer.height).data;
  for (let i = 3; i < pixels.length; i += 4) if (pixels[i]) return true;
  return false;
}, selector);

const in_view = (page, index) => page.evaluate((index) => {
  const box = document.querySelectorAll('#wrapper-charts > .card')[index].getBoundingClientRect();
  return box.top < window.innerHeight && box.bottom > 0;
}, index);

// One page and one drawn set: the checks look at the same cards in the states the checks
// before them leave (scrolled, hovered, zoomed, found, merged), as an analyst reads them.
// A check that fails leaves the later ones running; the archive's routes go in any case.
test('chart cards', async (t) => {
  await with_workbench(PASSWORD, async ({ browser }) => {
    const { page, page_errors } = await page_with_table(browser, PASSWORD, DATA, NUMBERS);
    assert.equal(await page.locator('#find-object').count(), 0, 'no find field without cards');

    await t.test('cards come in order with their titles, and only those near the view are drawn', async () => {
      await update(page, () => page.click('#draw'));
      await page.waitForFunction(() => document.querySelectorAll('#wrapper-charts > .card').length === 51);
      await page.waitForFunction(() => document.querySelector('#wrapper-charts > .card canvas[role="img"]'));
      const titles = await page.$$eval('#wrapper-charts > div', (blocks) => blocks.map((block) => [block.className, block.querySelector('[role="heading"]').textContent]));
      assert.deepEqual(titles, Array.from({ length: 51 }, (_, i) => ['card', `pattern ${i}`]));
      const drawn = await drawn_cards(page);
      assert.ok(drawn.includes(0) && !drawn.includes(50), `drawn: ${drawn}`);
      const first = await card(page, 0);
      const last = await card(page, 50);
      assert.equal(last.label, null);
      assert.equal(first.height, last.height, 'a card keeps its height drawn or not');
      assert.deepEqual(first.y, [0, 1]);
      assert.deepEqual(first.ticks, INDICATORS);
    });

    await t.test('scrolling draws the cards that come into view and releases the far ones', async () => {
      await page.locator('#wrapper-charts > .card').nth(50).scrollIntoViewIfNeeded();
      await page.waitForFunction(() => document.querySelectorAll('#wrapper-charts > .card')[50].querySelector('canvas[role="img"]'));
      await page.waitForFunction(() => !document.querySelectorAll('#wrapper-charts > .card')[0].querySelector('canvas'));
      assert.ok((await drawn_cards(page)).length <= 24);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.waitForFunction(() => document.querySelectorAll('#wrapper-charts > .card')[0].querySelector('canvas[role="img"]'));
    });

    await t.test('charts and legends name what they show', async () => {
      const first = await card(page, 0);
      assert.match(first.label, /^pattern 0: 500 objects, mean from 0\.15 to 0\.18$/);
      assert.equal(first.first, 'pattern');
      assert.equal(first.count, '500 objects');
      assert.ok(first.rows.length < 60, 'only the rows in view are in the page');
      assert.deepEqual(first.rows.slice(0, 4), ['P0', 'P1', 'P2', 'S']);
      // The list reaches the last member when scrolled to its end.
      await page.evaluate(() => {
        const list = document.querySelector('#wrapper-charts > .card ul');
        list.parentElement.scrollTop = list.parentElement.scrollHeight;
      });
      await page.waitForFunction(() => [...document.querySelectorAll('#wrapper-charts > .card ul > li')].some((item) => item.textContent === 'P499'));
      assert.equal((await card(page, 0)).first, 'pattern', 'the mean\'s entry stays in view');
      const items = await page.$eval('#wrapper-charts > .card ul', (list) => [list.tagName, list.getAttribute('aria-label'), list.lastElementChild.getAttribute('aria-posinset'), list.lastElementChild.getAttribute('aria-setsize')]);
      assert.deepEqual(items, ['UL', 'objects of pattern 0', '500', '500']);

      const one = await card(page, 1);
      assert.equal(one.label, 'pattern 1: 2 objects, mean from 0.28 to 0.34');
      assert.deepEqual(one.rows, ['P500', 'P501']);
    });

    const second = '#wrapper-charts > .card:nth-child(2) canvas[role="img"]';
    await t.test('hover names and highlights the nearest trace, and leaving restores it', async () => {
      const at = await point_of(page, second, 2, 0.546);  // P501 at i3
      await page.mouse.move(at.x + 3, at.y - 4);
      assert.equal(await tip_of(page, second), 'P501: 0.546');
      assert.ok(await highlighted(page, second));
      const mean = await point_of(page, second, 1, 0.301);
      await page.mouse.move(mean.x, mean.y + 2);
      assert.equal(await tip_of(page, second), 'pattern: 0.301');
      await page.mouse.move(5, 5);
      assert.equal(await tip_of(page, second), null);
      assert.equal(await highlighted(page, second), false);
    });

    await t.test('the wheel and dragging move the y axis, a double-click and "Reset zoom" bring 0 to 1 back', async () => {
      const y_range = () => page.$eval(second, (canvas) => {
        const { min, max } = window.Chart.getChart(canvas).options.scales.y;
        return [min, max];
      });
      const at = await point_of(page, second, 1, 0.5);
      await page.mouse.click(at.x, at.y);
      await page.mouse.wheel(0, 300);
      const zoomed = await y_range();
      assert.ok(zoomed[0] < 0 && zoomed[1] > 1, `zoomed out: ${zoomed}`);
      await page.mouse.dblclick(at.x, at.y);
      assert.deepEqual(await y_range(), [0, 1]);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x, at.y + 60, { steps: 4 });
      await page.mouse.up();
      const moved = await y_range();
      assert.ok(moved[0] > 0 && Math.abs(moved[1] - moved[0] - 1) < 1e-9, `moved: ${moved}`);
      await page.locator('#wrapper-charts > .card:nth-child(2) button', { hasText: 'Reset zoom' }).click();
      assert.deepEqual(await y_range(), [0, 1]);
    });

    await t.test('"Find object" finds a label by keyboard alone, in every pattern that holds it', async () => {
      const bar = await page.$eval('#find-object-div', (bar) => [bar.nextElementSibling.id, bar.querySelector('label').textContent.trim()]);
      assert.deepEqual(bar, ['wrapper-charts', 'Find object']);
      await page.focus('#find-object');
      await page.keyboard.type('P4');
      await page.waitForFunction(() => document.querySelectorAll('#find-object-labels option').length > 0);
      const offered = await page.$$eval('#find-object-labels option', (options) => options.map((option) => option.value));
      assert.equal(offered.length, 20);
      assert.ok(offered.every((label) => label.startsWith('P4')), offered.join());

      await page.fill('#find-object', 'P549');
      await page.keyboard.press('Enter');
      assert.equal(await page.textContent('#find-object-result'), 'P549 is in pattern 25');
      assert.ok(await in_view(page, 25));
      const found = '#wrapper-charts > .card:nth-child(26) canvas[role="img"]';
      assert.equal((await tip_of(page, found)), 'P549');
      assert.ok(await highlighted(page, found));

      await page.fill('#find-object', 'S');
      await page.keyboard.press('Enter');
      assert.equal(await page.textContent('#find-object-result'), 'S is in pattern 0 and pattern 50');
      assert.ok(await in_view(page, 0));

      await page.fill('#find-object', 'P999');
      await page.keyboard.press('Enter');
      assert.equal(await page.textContent('#find-object-result'), 'no object P999 in the charts');
    });

    await t.test('"pattern means" names each pattern and a click brings its card', async () => {
      const region = await page.$eval('#pattern-means', (region) => [region.getAttribute('role'), region.getAttribute('aria-label'),
        [...region.querySelectorAll('ul > li')].slice(0, 2).map((item) => item.textContent)]);
      assert.deepEqual(region, ['region', 'pattern means', ['pattern 0 (500 objects)', 'pattern 1 (2 objects)']]);
      const means = '#pattern-means canvas[role="img"]';
      const at = await point_of(page, means, 3, 0.341);  // pattern 1's mean at i4
      await page.mouse.move(at.x, at.y);
      assert.equal(await tip_of(page, means), 'pattern 1 (2 objects): 0.341');
      await page.mouse.click(at.x, at.y);
      await page.waitForFunction(() => {
        const box = document.querySelectorAll('#wrapper-charts > .card')[1].getBoundingClientRect();
        return Math.abs(box.top) < 2;
      });
    });

    await t.test('after a union a line says the cards are out of date, until the next draw', async () => {
      assert.equal(await page.locator('#charts-out-of-date').count(), 0);
      await update(page, () => submit(page, 'input1', '1 2'));
      assert.equal(await page.textContent('#charts-out-of-date'), OUT_OF_DATE);
      assert.equal(await page.$eval('#charts-out-of-date', (line) => line.nextElementSibling.id), 'find-object-div');
      await update(page, () => page.click('#draw'));
      assert.equal(await page.locator('#charts-out-of-date').count(), 0);
      await page.waitForFunction(() => document.querySelectorAll('#wrapper-charts > .card').length === 50);
    });

    await t.test('while the archive builds, its progress and "Stop" show as a calculation\'s', async () => {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let stops = 0;
      await page.route('**/reaction/func', async (route) => { await held; await route.continue(); });
      await page.route('**/reaction/progress', (route) => route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ running: true, kind: 'archive', tries_done: 3, try_times: 20, fraction: 0.15, elapsed: 1.2 }),
      }));
      await page.route('**/reaction/stop', (route) => { stops += 1; route.fulfill({ contentType: 'application/json', body: '{"stopped":true}' }); });
      try {
        const download = page.waitForEvent('download');
        await page.click('#draw-save');
        await page.waitForSelector('#archive-progress');
        assert.equal(await page.textContent('#archive-progress'), '3 of 20 images, 1.2 s');
        assert.equal(await page.getAttribute('#archive-progress', 'role'), 'progressbar');
        assert.equal(await page.locator('#calculation-progress').count(), 0, 'an archive is no calculation');
        const stopped = page.waitForRequest('**/reaction/stop');
        await page.click('#archive-stop');
        await stopped;
        assert.equal(stops, 1);
        release();
        await download;
        await page.waitForFunction(() => !document.getElementById('archive-progress'));
      } finally {
        release();
        await page.unrouteAll();
      }
    });

    assert.deepEqual(page_errors, []);
  });
});

// ---- many cards --------------------------------------------------------------------------------

// 3 000 objects of 8 indicators in 1 500 patterns of two: the cards past the first screens
// are built in many slices, while the values come and the cards near the view are drawn.
const MANY_OBJECTS = 3000;
const MANY_CARDS = 1500;
const BUILT_WITHIN_MS = 15000;  // a bound on waiting, far above what building takes

const cards_built = (page) => page.evaluate(() => {
  const blocks = document.querySelectorAll('#wrapper-charts > .card');
  return { count: blocks.length, last: blocks.length ? blocks[blocks.length - 1].textContent : null };
});

async function all_cards_built(page) {
  try {
    await page.waitForFunction((count) => document.querySelectorAll('#wrapper-charts > .card').length === count,
      MANY_CARDS, { polling: 100, timeout: BUILT_WITHIN_MS });
  } catch {
    const { count, last } = await cards_built(page);
    assert.fail(`${count} of ${MANY_CARDS} cards built after ${BUILT_WITHIN_MS} ms, the last "${last}"`);
  }
  assert.equal((await cards_built(page)).last, `pattern ${MANY_CARDS - 1}`);
}

// A fresh page shows the controls only after its first answer: its click on "Draw
// interactive charts" is made by the script.
const draw = (page) => update(page, () => page.$eval('#draw', (button) => button.click()));

const first_card_drawn = (page) => page.waitForFunction(
  () => document.querySelector('#wrapper-charts > .card [data-traces="drawn"]'), null, { polling: 100 });

// How each case meets the page before "Draw interactive charts": it may hold the values of
// the cards, refuse them, or keep every frame busy; after the click it checks the page.
const hold = () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  return { held, release };
};

const BUILD_CASES = [
  {
    name: 'values answered at once: every card is built, the first drawn',
    check: async (page) => {
      await draw(page);
      await all_cards_built(page);
      await first_card_drawn(page);
    },
  },
  {
    name: 'values that never come: every card is built all the same',
    check: async (page) => {
      await page.route('**/reaction/chart_values', () => {});  // never answered
      await draw(page);
      await all_cards_built(page);
    },
  },
  {
    name: 'values refused, the set being replaced on the server: every card is built',
    check: async (page) => {
      await page.route('**/reaction/chart_values', (route) => route.fulfill({ status: 404, body: '' }));
      await draw(page);
      await all_cards_built(page);
    },
  },
  {
    // Each card holds two members and its mean, 3 traces of 8 values: 192 bytes. The body
    // stops within the third card's values, in the middle of a double.
    name: 'values that stop after two cards: those two are drawn from them, the others wait',
    check: async (page) => {
      await page.route('**/reaction/chart_values', async (route) => {
        const body = await (await route.fetch()).body();
        await route.fulfill({ status: 200, contentType: 'application/octet-stream', body: body.subarray(0, 2 * 192 + 4) });
      });
      await draw(page);
      await all_cards_built(page);
      await page.waitForFunction(() => document.querySelectorAll('#wrapper-charts > .card [data-traces="drawn"]').length === 2,
        null, { polling: 100 });
      assert.deepEqual(await drawn_cards(page), [0, 1]);
      const labels = await page.$$eval('#wrapper-charts > .card canvas[role="img"]', (canvases) => canvases.map((c) => c.getAttribute('aria-label')));
      for (const [k, label] of labels.entries()) assert.match(label, new RegExp(`^pattern ${k}: 2 objects, mean from 0\\.\\d\\d to 0\\.\\d\\d$`));
      assert.equal(await page.$('#pattern-means canvas[role="img"]'), null, 'the means wait for every value');
    },
  },
  {
    name: 'a page whose every frame is busy: the cards are built, not a few a frame',
    check: async (page) => {
      await page.evaluate(() => {
        const busy = () => {
          const end = performance.now() + 20;
          while (performance.now() < end);
          requestAnimationFrame(busy);
        };
        requestAnimationFrame(busy);
      });
      await draw(page);
      await all_cards_built(page);
      await first_card_drawn(page);
    },
  },
  {
    // The card is shown the moment the first cards are in, far ahead of the builder: it lies
    // where it will lie among the others, and the cards before it are built around it.
    name: 'a card shown far ahead of the builder keeps its place while the cards before it come',
    check: async (page) => {
      const AHEAD = 1400;
      await page.evaluate(async (ahead) => {
        const charts = await import('/page_charts.js');
        const wrapper = document.getElementById('wrapper-charts');
        const top = (block) => block.getBoundingClientRect().top - wrapper.getBoundingClientRect().top;
        const observer = new MutationObserver(() => {
          if (!wrapper.querySelector('.card')) return;
          observer.disconnect();
          const built = wrapper.querySelectorAll('.card').length;
          charts.show_card(ahead);
          const block = wrapper.lastElementChild;
          window.ahead_block = block;
          window.ahead_seen = {
            built,
            title: block.firstChild.textContent,
            offset: top(block) - ahead * wrapper.querySelector('.card').getBoundingClientRect().height,
          };
        });
        observer.observe(wrapper, { childList: true });
      }, AHEAD);
      await draw(page);
      await all_cards_built(page);
      const seen = await page.evaluate(() => window.ahead_seen);
      assert.ok(seen.built < AHEAD, `${seen.built} cards when card ${AHEAD} was shown`);
      assert.equal(seen.title, `pattern ${AHEAD}`);
      assert.equal(seen.offset, 0, 'the card lies where the cards before it put it');
      assert.deepEqual(await page.evaluate((ahead) => {
        const blocks = [...document.querySelectorAll('#wrapper-charts > .card')];
        return {
          same_block: blocks[ahead] === window.ahead_block,
          in_order: blocks.every((block, k) => block.firstChild.textContent === `pattern ${k}`),
          children: document.getElementById('wrapper-charts').children.length,
          offset: blocks[ahead].offsetTop - blocks[0].offsetTop - ahead * blocks[0].offsetHeight,
        };
      }, AHEAD), { same_block: true, in_order: true, children: MANY_CARDS, offset: 0 });
    },
  },
  {
    // The archive's download holds the building as send_archive does; a card count that
    // stays put for 300 ms where the builder adds a slice a task says it waits.
    name: 'while the archive downloads, the cards past the first screens wait, and come once it is over',
    check: async (page) => {
      await page.evaluate(async () => {
        const charts = await import('/page_charts.js');
        charts.while_building_held(() => new Promise((resolve) => { window.end_archive = resolve; }));
      });
      await draw(page);
      await first_card_drawn(page);
      const count = () => page.evaluate(() => document.querySelectorAll('#wrapper-charts > .card').length);
      const waiting = await count();
      await page.waitForTimeout(300);
      assert.equal(await count(), waiting, 'a card was built while the archive downloads');
      assert.ok(waiting > 0 && waiting < MANY_CARDS, `${waiting} cards`);
      await page.evaluate(() => window.end_archive());
      await all_cards_built(page);
    },
  },
  {
    name: 'a newer set while the values of the older are held, the older values coming last',
    check: async (page) => {
      const first = hold();
      let requests = 0;
      await page.route('**/reaction/chart_values', async (route) => {
        requests += 1;
        if (requests === 1) await first.held;
        await route.continue();
      });
      await draw(page);
      const older = await page.evaluate(() => document.querySelectorAll('#wrapper-charts > .card').length);
      await draw(page);  // a second click draws a new set
      await all_cards_built(page);
      await first_card_drawn(page);
      first.release();
      assert.ok(older > 0 && requests === 2, `${older} cards of the older set, ${requests} requests`);
      await all_cards_built(page);
    },
  },
];

// Every case in a fresh context of one browser, so that what a case forces stays with it;
// they share the one server and its stored cards, as pages of several testers would.
test('every set of cards is built to its end, whatever comes first', async (t) => {
  await with_workbench(PASSWORD, async ({ browser: shared }) => {
    const loader = await shared.new_context();
    const page = await open_gated(await loader.newPage(), PASSWORD);
    await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('many.csv', value_table(MANY_OBJECTS, 8))));
    await update(page, () => page.setInputFiles('#load-patterns input[type="file"]', csv_file('many_numbers.csv', numbers_table(MANY_OBJECTS, MANY_CARDS))));
    await loader.close();

    for (const { name, check } of BUILD_CASES) {
      await t.test(name, async () => {
        const context = await shared.new_context();
        try {
          const case_page = await context.newPage();
          await case_page.setViewportSize({ width: 1200, height: 800 });
          const page_errors = gather_page_errors(case_page);
          await open_gated(case_page, PASSWORD);
          await check(case_page);
          assert.deepEqual(page_errors, []);
        } finally {
          await context.close();
        }
      });
    }
  }, { launch: launch_shared_browser });
});
