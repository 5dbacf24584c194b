// Big patterns readable: the switch "Shade by density" beside a card's legend draws the
// members by how many lines cross each pixel, with its scale, while hover and "Find object"
// stay as they are; the "pattern means" chart draws each mean as wide as its pattern is big.
import assert from 'node:assert/strict';
import test from 'node:test';
import { inflateSync } from 'node:zlib';

import { chart_point, csv_file, page_with_table, update, with_workbench } from './support.mjs';

const PASSWORD = 'densitypassword';
const INDICATORS = ['i1', 'i2', 'i3', 'i4'];

// Pattern 0: 100 objects on one line (a pixel crossed 100 times) and 100 spread apart;
// pattern 1: one object; pattern 2: 50 objects.
const OBJECTS = 251;
const pattern_of = (k) => (k < 200 ? 0 : k === 200 ? 1 : 2);
function values_of(k) {
  if (k < 100) return INDICATORS.map((_, j) => 0.2 + 0.1 * j);
  if (k < 200) return INDICATORS.map((_, j) => 0.6 + 0.002 * (k - 100) + 0.01 * j);
  return INDICATORS.map((_, j) => 0.1 + 0.001 * k + 0.02 * j);
}
const DATA = ['Object,' + INDICATORS.join(','),
  ...Array.from({ length: OBJECTS }, (_, k) => [`P${k}`, ...values_of(k).map((v) => Number(v.toFixed(4)))].join(','))].join('\n') + '\n';
const NUMBERS = ['Object,Pattern', ...Array.from({ length: OBJECTS }, (_, k) => `P${k},${pattern_of(k)}`)].join('\n') + '\n';

// The RGB pixels of a PNG as Chromium writes its screenshots (8 bits, RGB or RGBA).
function png_pixels(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[png[25]];
  assert.ok(png[24] === 8 && channels && png[28] === 0, 'an 8-bit RGB(A) PNG without interlace');
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('ascii', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let row = 0; row < height; row += 1) {
    const filter = raw[row * (stride + 1)];
    for (let i = 0; i < stride; i += 1) {
      const x = raw[row * (stride + 1) + 1 + i];
      const a = i >= channels ? out[row * stride + i - channels] : 0;
      const b = row > 0 ? out[(row - 1) * stride + i] : 0;
      const c = row > 0 && i >= channels ? out[(row - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a
        : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      out[row * stride + i] = (x + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
  }
  return { width, height, channels, data: out };
}

// How many pixels of card `index`'s plot are near each colour.
async function colours_of_plot(page, index) {
  const plot = page.locator('#wrapper-charts > .card').nth(index).locator('canvas[role="img"]');
  const { data, channels } = png_pixels(await plot.screenshot());
  const counts = { sky: 0, dark: 0, purple: 0 };
  for (let i = 0; i < data.length; i += channels) {
    const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
    if (Math.abs(r - 135) < 8 && Math.abs(g - 206) < 8 && Math.abs(b - 250) < 8) counts.sky += 1;
    if (r < 40 && g < 60 && b > 110 && b < 180) counts.dark += 1;
    if (Math.abs(r - 147) < 10 && Math.abs(g - 112) < 10 && Math.abs(b - 219) < 10) counts.purple += 1;
  }
  return counts;
}

const drawn = (page, index) => page.waitForFunction((index) => document.querySelectorAll('#wrapper-charts > .card')[index]
  ?.querySelector('[data-traces="drawn"]'), index);

async function hover_tip(page, k, j) {
  const selector = '#wrapper-charts > .card canvas[role="img"]';
  const at = await chart_point(page, selector, j, values_of(k)[j]);
  await page.mouse.move(at.x, at.y);
  const tip = await page.evaluate((selector) => document.querySelector(selector).parentElement.querySelector('[role="status"]').textContent, selector);
  await page.mouse.move(5, 5);
  return tip;
}

async function find(page, label) {
  await page.fill('#find-object', label);
  await page.press('#find-object', 'Enter');
  await page.waitForFunction((label) => document.getElementById('find-object-result').textContent.startsWith(label), label);
  return page.textContent('#find-object-result');
}

test('shading by density, and the means as wide as their patterns', async (t) => {
  await with_workbench(PASSWORD, async ({ browser }) => {
    const { page, page_errors } = await page_with_table(browser, PASSWORD, DATA, NUMBERS);
    await update(page, () => page.click('#draw'));
    await page.waitForFunction(() => document.querySelectorAll('#wrapper-charts > .card').length === 3);
    await drawn(page, 0);
    await drawn(page, 1);

    await t.test('cards of more than one member offer the switch, off', async () => {
      const switches = await page.$$eval('#wrapper-charts > .card', (cards) => cards.map((card) => {
        const box = card.querySelector('input.density-toggle');
        return box && { checked: box.checked, label: box.closest('label').textContent, in_legend: Boolean(box.closest('[role="group"]')) };
      }));
      assert.deepEqual(switches, [{ checked: false, label: 'Shade by density', in_legend: true }, null,
        { checked: false, label: 'Shade by density', in_legend: true }]);
      assert.equal(await page.isVisible('#wrapper-charts > .card .density-scale'), false);
    });

    let tip_off;
    let found_off;
    await t.test('off, the members are lines of one light blue', async () => {
      const colours = await colours_of_plot(page, 0);
      assert.ok(colours.sky > 500, JSON.stringify(colours));
      assert.equal(colours.dark, 0, JSON.stringify(colours));
      assert.ok(colours.purple > 50, 'the mean on top');
      tip_off = await hover_tip(page, 150, 1);
      found_off = await find(page, 'P150');
      assert.equal(tip_off, 'P150: 0.71');
    });

    await t.test('on, a pixel many lines cross is dark blue, with a scale; hover and find as before', async () => {
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.locator('#wrapper-charts > .card').first().locator('.density-switch').click();
      await drawn(page, 0);
      const scale = page.locator('#wrapper-charts > .card').first().locator('.density-scale');
      await scale.waitFor({ state: 'visible' });
      const label = await scale.getAttribute('aria-label');
      const most = Number(/to (\d+) lines a pixel/.exec(label)?.[1]);
      assert.ok(most >= 100, label);
      assert.equal(await scale.getAttribute('role'), 'img');
      const colours = await colours_of_plot(page, 0);
      assert.ok(colours.dark > 50, JSON.stringify(colours));
      assert.ok(colours.sky > 50, 'the sparse lines keep the light blue');
      assert.ok(colours.purple > 50, 'the mean stays on top');
      assert.equal(await hover_tip(page, 150, 1), tip_off);
      assert.equal(await find(page, 'P150'), found_off);

      // Off again: lines of one colour, the scale hidden.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.locator('#wrapper-charts > .card').first().locator('.density-toggle').uncheck();
      await drawn(page, 0);
      assert.equal((await colours_of_plot(page, 0)).dark, 0);
      assert.equal(await scale.isVisible(), false);
    });

    await t.test('"pattern means" draws each mean as wide as its pattern is big', async () => {
      const marks = await page.$$eval('#pattern-means ul > li', (items) => items.map((item) => [
        item.textContent, item.querySelector('span').getBoundingClientRect().height]));
      // 1 px for the fewest objects to 6 px for the most, by the square root of the size;
      // a legend mark is at least 3 px high.
      assert.deepEqual(marks.map(([text]) => text), ['pattern 0 (200 objects)', 'pattern 1 (1 object)', 'pattern 2 (50 objects)']);
      assert.deepEqual(marks.map(([, height]) => height), [6, 3, 3.5]);
    });

    await t.test('where every pattern holds one object, every mean is 1 px wide', async () => {
      const alone = ['Object,Pattern', ...Array.from({ length: OBJECTS }, (_, k) => `P${k},${k}`)].join('\n') + '\n';
      await update(page, () => page.setInputFiles('#load-patterns input[type="file"]', csv_file('alone.csv', alone)));
      await update(page, () => page.click('#draw'));
      await page.waitForFunction((count) => document.querySelectorAll('#pattern-means ul > li').length > 0 &&
        document.querySelector('#pattern-means [role="img"]')?.getAttribute('aria-label') === `pattern means: ${count} patterns`, OBJECTS);
      const heights = await page.$$eval('#pattern-means ul > li span', (marks) => marks.map((mark) => mark.getBoundingClientRect().height));
      assert.ok(heights.length > 0);
      assert.deepEqual(new Set(heights), new Set([3]));
    });

    await t.test('a pattern of many members is drawn where a few would be: lines at their values, the mean on top', async () => {
      // Pattern 0: 1 200 members, half at 0.37 and half at 0.63 (drawn in bulk); pattern 1:
      // 20 members, half at 0.23 and half at 0.77 (stroked one by one). Their means lie at
      // 0.5; none lies on a grid line.
      const many = 1220;
      const level = (k) => (k < 1200 ? (k % 2 ? 0.37 : 0.63) : (k % 2 ? 0.23 : 0.77));
      const data = ['Object,' + INDICATORS.join(','), ...Array.from({ length: many }, (_, k) =>
        [`M${k}`, ...INDICATORS.map(() => level(k))].join(','))].join('\n') + '\n';
      const numbers = ['Object,Pattern', ...Array.from({ length: many }, (_, k) => `M${k},${k < 1200 ? 0 : 1}`)].join('\n') + '\n';
      await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('many.csv', data)));
      await update(page, () => page.setInputFiles('#load-patterns input[type="file"]', csv_file('many_numbers.csv', numbers)));
      await update(page, () => page.click('#draw'));
      await page.evaluate(() => window.scrollTo(0, 0));
      await drawn(page, 0);
      await drawn(page, 1);
      for (const [index, low, high] of [[0, 0.37, 0.63], [1, 0.23, 0.77]]) {
        const plot = page.locator('#wrapper-charts > .card').nth(index).locator('canvas[role="img"]');
        const { width, channels, data: pixels } = png_pixels(await plot.screenshot());
        const at = await plot.evaluate((canvas, values) => {
          const chart = window.Chart.getChart(canvas);
          const x = Math.round(chart.scales.x.getPixelForValue(1.5));
          return values.map((value) => [x, Math.round(chart.scales.y.getPixelForValue(value))]);
        }, [low, high, 0.5, (low + 0.5) / 2]);
        // The colour nearest `target` within a pixel of the point (a line of one pixel may
        // lie across two rows), and how far it is from it.
        const nearest = ([x, y], target) => {
          let best = null;
          for (let row = y - 1; row <= y + 1; row += 1) {
            const rgb = [...pixels.subarray((row * width + x) * channels, (row * width + x) * channels + 3)];
            const off = Math.max(...rgb.map((v, k) => Math.abs(v - target[k])));
            if (!best || off < best.off) best = { rgb, off };
          }
          return best;
        };
        const sky = [135, 206, 250];
        for (const [point, target, what, most] of [[at[0], sky, `a member at ${low}`, 40], [at[1], sky, `a member at ${high}`, 40],
          [at[2], [147, 112, 219], 'the mean at 0.5', 40], [at[3], [255, 255, 255], 'nothing between', 8]]) {
          const found = nearest(point, target);
          assert.ok(found.off <= most, `card ${index}: ${what}: ${found.rgb}`);
        }
      }
    });

    assert.deepEqual(page_errors, []);
  });
});
