// The walkthrough of the analyst's guide (docs/guide.md) on the example files in a real
// browser: the executable on port 8050, Chromium driven by Playwright. It also takes the
// README's picture of the page, docs/workbench.png.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { noisy_profiles, profiles } from '../../examples/make_examples.mjs';
import {
  ORIGIN, first_page, gather_page_errors, list_lines, listen_for_file_choosers, open_gated, submit, update, with_workbench,
  zip_entry_names,
} from './support.mjs';

const PASSWORD = 'examples-walkthrough';
const ROOT = new URL('../../', import.meta.url);
const read_example = (name) => readFileSync(new URL(`examples/${name}`, ROOT), 'utf8');
const PICTURE = fileURLToPath(new URL('docs/workbench.png', ROOT));

test('the example files are what examples/make_examples.mjs writes', () => {
  assert.equal(read_example('profiles.csv'), profiles().text);
  assert.equal(read_example('noisy_profiles.csv'), noisy_profiles().text);
});

// ---- page helpers ---------------------------------------------------------------------------

// The browser's page at the size of the README picture, and the array its script errors
// gather in.
async function picture_page(browser) {
  const page = await first_page(browser);
  await page.setViewportSize({ width: 1280, height: 900 });
  return { page, page_errors: gather_page_errors(page) };
}

// Drops a file on an upload area, as a user drags it there from the file manager.
async function drop(page, id, name, text) {
  const transfer = await page.evaluateHandle(([name, text]) => {
    const data = new DataTransfer();
    data.items.add(new File([text], name, { type: 'text/csv' }));
    return data;
  }, [name, text]);
  await page.dispatchEvent(`#${id}`, 'drop', { dataTransfer: transfer });
}

const sizes = async (page) => (await list_lines(page)).map((line) => Number(line.replace(/.* /, '')));

// The numbering behind "Download numbers of patterns": label to pattern number.
async function numbering(page) {
  const href = await page.getAttribute('#download-link', 'href');
  const prefix = 'data:text/csv;charset=utf-8,';
  assert.ok(href.startsWith(prefix), href);
  const [header, ...rows] = decodeURIComponent(href.slice(prefix.length)).trim().split('\n');
  assert.equal(header, 'Object,Pattern');
  return new Map(rows.map((row) => row.split(',')).map(([label, number]) => [label, Number(number)]));
}

// Pattern number to the list of the groups its objects were made in, in label order.
function groups_by_pattern(numbers, group_of) {
  const patterns = new Map();
  for (const [label, number] of numbers) {
    if (!patterns.has(number)) patterns.set(number, []);
    patterns.get(number).push(group_of[label]);
  }
  return patterns;
}

// Pattern number to its one group; fails unless every pattern holds exactly one group
// and no group is split.
function one_group_each(numbers, group_of) {
  const found = new Map();
  for (const [number, groups] of groups_by_pattern(numbers, group_of)) {
    assert.deepEqual([...new Set(groups)], [groups[0]], `pattern ${number} mixes groups`);
    found.set(number, groups[0]);
  }
  assert.equal(new Set(found.values()).size, found.size, 'a group is split over several patterns');
  return found;
}

async function set_field(page, id, text) {
  if (await page.inputValue(`#${id}`) === text) return;
  const answer = await update(page, () => submit(page, id, text));
  assert.equal(answer.status(), 200);
}

async function calculate(page) {
  const answer = await update(page, () => page.click('#calculate'));
  assert.equal(answer.status(), 200);
}

// ---- the walkthrough -------------------------------------------------------------------------

// One page for the guide's road: each step starts from the numbering the step before left.
// A check that fails leaves the later ones running, on what it left.
test('walkthrough on the example files', async (t) => {
  await with_workbench(PASSWORD, async ({ workbench, browser }) => {
    const { page, page_errors } = await picture_page(browser);

    await open_gated(page, PASSWORD);

    const clear = profiles();
    const group_size = new Map();
    for (const group of Object.values(clear.group_of)) group_size.set(group, (group_size.get(group) ?? 0) + 1);
    const by_number = (a, b) => a - b;
    let first;

    await t.test('profiles.csv with eps 0.1 divides into exactly its five groups', async () => {
      const answer = await update(page, () => drop(page, 'load-data', 'profiles.csv', clear.text));
      assert.equal(answer.status(), 200);
      assert.deepEqual(await sizes(page), [300]);
      assert.equal(await page.inputValue('#input3'), '0.1');
      await calculate(page);
      const counts = await sizes(page);
      assert.equal(counts.length, 5);
      assert.deepEqual([...counts].sort(by_number), [...group_size.values()].sort(by_number));
      first = one_group_each(await numbering(page), clear.group_of);
    });

    await t.test('drawn with the list shown, the page is the README picture', async () => {
      await update(page, () => page.click('#draw'));
      assert.equal(await page.locator('#wrapper-charts > .card').count(), 5);
      await page.waitForSelector('#wrapper-charts > .card canvas[role="img"]');
      await page.click('#patternlist-button');
      await page.waitForSelector('#wrapper-list > div', { state: 'visible' });
      mkdirSync(fileURLToPath(new URL('docs/', ROOT)), { recursive: true });
      // The top of the page down to the end of the first chart card: controls, status,
      // list and one chart.
      const bottom = await page.$eval('#wrapper-charts > .card', (card) => card.getBoundingClientRect().bottom + window.scrollY);
      await page.screenshot({ path: PICTURE, clip: { x: 0, y: 0, width: 1280, height: Math.ceil(bottom) + 8 }, fullPage: true });
      const png = readFileSync(PICTURE);
      assert.equal(png.readUInt32BE(16), 1280);
      assert.ok(png.length < 400_000, `${png.length} bytes`);
    });

    await t.test('"1 2" in the union field merges patterns 1 and 2 into pattern 0', async () => {
      await set_field(page, 'input1', '1 2');
      assert.equal(await page.inputValue('#input1'), '');
      assert.match(workbench.stdout, /^groups_union$/m);
      const counts = await sizes(page);
      assert.equal(counts.length, 4);
      const merged = groups_by_pattern(await numbering(page), clear.group_of).get(0);
      assert.deepEqual(new Set(merged), new Set([first.get(1), first.get(2)]));
    });

    await t.test('pattern 0 selected, "Calculate patterns" divides only its objects', async () => {
      await set_field(page, 'input2', '0');
      assert.match(await page.textContent('#wrapper'), /^Сlustering will be applied to patterns with numbers 0 with epsilon = 0\.1,/);
      await calculate(page);
      // eps 0.1 takes the two groups apart again; the other patterns follow in their order.
      const again = one_group_each(await numbering(page), clear.group_of);
      assert.equal(again.size, 5);
      assert.deepEqual(new Set([again.get(0), again.get(1)]), new Set([first.get(1), first.get(2)]));
      assert.deepEqual([again.get(2), again.get(3), again.get(4)], [first.get(0), first.get(3), first.get(4)]);

      // The selection stays in force: with eps 0.05 the next calculation breaks the new
      // pattern 0 into smaller ones and leaves the other four groups whole.
      await set_field(page, 'input3', '0.05');
      await calculate(page);
      const counts = await sizes(page);
      assert.ok(counts.length > 6, `${counts.length} patterns`);
      const patterns = groups_by_pattern(await numbering(page), clear.group_of);
      const last = counts.length - 4;
      assert.deepEqual([...Array(4).keys()].map((i) => new Set(patterns.get(last + i))),
        [1, 2, 3, 4].map((i) => new Set([again.get(i)])));
      assert.deepEqual(counts.slice(last), [1, 2, 3, 4].map((i) => group_size.get(again.get(i))));
    });

    await t.test('"Apply clustering to entire sample" and eps 0.1 give the five groups again', async () => {
      await update(page, () => page.click('#button_entire_sample'));
      assert.match(await page.textContent('#wrapper'), /^Clustering will be applied to the entire sample /);
      await set_field(page, 'input3', '0.1');
      await calculate(page);
      assert.equal(one_group_each(await numbering(page), clear.group_of).size, 5);
    });

    await t.test('the charts and the numbers download', async () => {
      await update(page, () => page.click('#draw'));
      assert.equal(await page.locator('#wrapper-charts > .card').count(), 5);
      const [archive] = await Promise.all([page.waitForEvent('download'), page.click('#draw-save')]);
      assert.equal(archive.suggestedFilename(), 'charts.zip');
      assert.deepEqual(zip_entry_names(readFileSync(await archive.path())),
        ['pattern_00.png', 'pattern_01.png', 'pattern_02.png', 'pattern_03.png', 'pattern_04.png']);
      const [numbers] = await Promise.all([page.waitForEvent('download'), page.click('#download-link')]);
      assert.equal(numbers.suggestedFilename(), 'number_of_patterns.csv');
      const lines = readFileSync(await numbers.path(), 'utf8').trim().split('\n');
      assert.equal(lines[0], 'Object,Pattern');
      assert.equal(lines.length, 301);
    });

    await t.test('noisy_profiles.csv: eps 0.1 scatters, eps 0.25 finds the four groups and leaves the outliers alone', async () => {
      const noisy = noisy_profiles();
      const answer = await update(page, () => drop(page, 'load-data', 'noisy_profiles.csv', noisy.text));
      assert.equal(answer.status(), 200);
      await calculate(page);
      assert.ok((await sizes(page)).length > 60, 'eps 0.1 breaks the groups up');

      await set_field(page, 'input3', '0.25');
      await calculate(page);
      const counts = await sizes(page);
      assert.ok(counts.length >= 22 && counts.length <= 30, `${counts.length} patterns`);
      const patterns = groups_by_pattern(await numbering(page), noisy.group_of);
      const largest = [...patterns.values()].sort((a, b) => b.length - a.length).slice(0, 4);
      const main_groups = largest.map((groups) => {
        const members = groups.filter((group) => group !== 'outlier');
        assert.ok(groups.length - members.length <= 2, 'at most two outliers in a large pattern');
        assert.deepEqual([...new Set(members)], [members[0]], 'a large pattern mixes groups');
        return members[0];
      });
      assert.deepEqual(new Set(main_groups), new Set(['rising', 'falling', 'peak', 'valley']));
      assert.ok(largest.reduce((sum, groups) => sum + groups.length, 0) >= 250);
      const lone_outliers = [...patterns.values()].filter((groups) => groups.length === 1 && groups[0] === 'outlier');
      assert.ok(lone_outliers.length >= 15, `${lone_outliers.length} outliers alone`);
    });

    assert.deepEqual(page_errors, []);
  });
});

// ---- the same road by keyboard alone ---------------------------------------------------------

// Presses Tab (or Shift+Tab) until `id` has the focus, as a keyboard user moves through the page.
async function tab_to(page, id, backwards = false) {
  for (let presses = 0; presses < 40; presses += 1) {
    if (await page.evaluate(() => document.activeElement?.id) === id) return;
    await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab');
  }
  assert.fail(`Tab never reaches #${id}`);
}

const focused = (page) => page.evaluate(() => document.activeElement?.id);

// Enter on the focused element, waiting for the update it sends.
async function enter_update(page) {
  const answer = await update(page, () => page.keyboard.press('Enter'));
  assert.equal(answer.status(), 200);
}

// Runs "Explore eps" over its default range with the keyboard; resolves with the answer.
async function explore_by_keyboard(page) {
  if (!await page.isVisible('#eps-explorer')) {
    await tab_to(page, 'explore-eps');
    await page.keyboard.press('Enter');
  }
  await tab_to(page, 'explore-run');
  const swept = page.waitForResponse((response) => response.url().endsWith('/reaction/sweep'));
  await page.keyboard.press('Enter');
  const answer = await (await swept).json();
  await page.waitForSelector('#explore-suggestion');
  return answer;
}

// One page, as a keyboard user goes: each step starts from the focus and the workspace the
// step before left.
test('the walkthrough by keyboard alone, and the eps that "Explore eps" suggests', async (t) => {
  await with_workbench(PASSWORD, async ({ browser }) => {
    const { page, page_errors } = await picture_page(browser);
    // Listening from the start has Playwright take the file choosers before the first opens.
    listen_for_file_choosers(page);
    await page.goto(`${ORIGIN}/`);
    await page.waitForFunction(() => window.Chart !== undefined);
    const clear = profiles();

    await t.test('the gate, then "Upload data" from the keyboard', async () => {
      await tab_to(page, 'password-input');
      await page.keyboard.type(PASSWORD);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.id === 'load-data');
      for (const id of ['load-data', 'load-patterns']) {
        assert.deepEqual(await page.evaluate((id) => {
          const area = document.getElementById(id);
          return [area.getAttribute('role'), area.getAttribute('tabindex'), area.getAttribute('aria-label')];
        }, id), ['button', '0', id === 'load-data' ? 'Upload data' : 'Upload numbers of patterns']);
      }
      // Enter and Space open the file chooser.
      const [by_space] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press(' ')]);
      assert.equal(by_space.isMultiple(), false);
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Enter')]);
      await update(page, () => chooser.setFiles({ name: 'profiles.csv', mimeType: 'text/csv', buffer: Buffer.from(clear.text) }));
      assert.deepEqual(await sizes(page), [300]);
    });

    await t.test('"Calculate patterns" by Enter gives the focus back when it ends', async () => {
      await tab_to(page, 'calculate');
      await enter_update(page);
      assert.equal(await focused(page), 'calculate');
      assert.equal(one_group_each(await numbering(page), clear.group_of).size, 5);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'patternlist-button');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#wrapper-list > div', { state: 'visible' });
    });

    await t.test('the suggestion on profiles.csv lies in the five-group range, and "Use eps" takes it', async () => {
      const answer = await explore_by_keyboard(page);
      const { suggestion } = answer;
      assert.equal(suggestion.patterns_of_two_or_more, 5);
      assert.ok(suggestion.eps >= 0.08 && suggestion.eps <= 0.4, String(suggestion.eps));
      assert.ok(answer.points.slice(1).every((point) => typeof point.agreement === 'number'));
      assert.equal(answer.points[0].agreement, null);
      const eps = String(suggestion.eps);
      const text = (value) => String(Number(value.toPrecision(3)));
      assert.equal(await page.textContent('#explore-suggestion'),
        `eps ${text(suggestion.from)} to ${text(suggestion.to)} give the same 5 patterns of two or more objects; `
        + `suggested eps ${eps}Use eps ${eps}`);
      assert.equal(await page.getAttribute('#explore-suggestion', 'role'), 'status');
      const chart = await page.evaluate(() => {
        const drawn = window.Chart.getChart(document.getElementById('explore-chart'));
        const ticks = drawn.scales.patterns.ticks.map((tick) => tick.label).filter(Boolean);
        return { labels: drawn.data.datasets.map((dataset) => dataset.label), ticks };
      });
      assert.ok(chart.labels.includes('stable run'));
      assert.ok(chart.ticks.includes('1') && chart.ticks.includes('2') && chart.ticks.includes('5'),
        `ticks below 10: ${chart.ticks}`);

      await tab_to(page, 'explore-use');
      await enter_update(page);
      assert.equal(await page.inputValue('#input3'), eps);
      assert.match(await page.textContent('#wrapper'), new RegExp(`epsilon = ${eps.replace('.', '\\.')}`));
      await tab_to(page, 'calculate', true);
      await enter_update(page);
      assert.equal(one_group_each(await numbering(page), clear.group_of).size, 5);
    });

    await t.test('a point chosen with the arrow keys and taken with Enter writes an eps that fits its field', async () => {
      await tab_to(page, 'explore-chart');
      assert.equal(await page.getAttribute('#explore-chart', 'role'), 'slider');
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');  // eps 0.361 of the default range
      assert.match(await page.getAttribute('#explore-chart', 'aria-valuetext'), /^eps 0\.361: /);
      await enter_update(page);
      const field = await page.evaluate(() => {
        const input = document.getElementById('input3');
        return { value: input.value, fits: input.scrollWidth <= input.clientWidth };
      });
      assert.match(field.value, /^0\.36?1?$/);
      assert.ok(field.fits, `${field.value} does not fit the eps field`);
    });

    await t.test('union, selection, charts and charts.zip by keyboard', async () => {
      await tab_to(page, 'input1', true);
      await page.keyboard.type('1 2');
      await enter_update(page);
      assert.equal((await sizes(page)).length, 4);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'input2');
      await page.keyboard.type('0');
      await enter_update(page);
      await tab_to(page, 'calculate');
      await enter_update(page);
      assert.equal(await focused(page), 'calculate');
      await tab_to(page, 'draw');
      await enter_update(page);
      // One card per pattern, built a slice at a time; each is drawn once it nears the view.
      await page.waitForFunction((count) => document.querySelectorAll('#wrapper-charts > .card').length === count,
        (await sizes(page)).length);
      await page.locator('#wrapper-charts > .card canvas[role="img"]').first().waitFor();
      await tab_to(page, 'draw-save');
      const [archive] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
      assert.equal(archive.suggestedFilename(), 'charts.zip');
      assert.equal(zip_entry_names(readFileSync(await archive.path())).length, (await sizes(page)).length);
    });

    await t.test('the suggestion on noisy_profiles.csv keeps the four groups whole and the outliers apart', async () => {
      const noisy = noisy_profiles();
      await tab_to(page, 'load-data', true);
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Enter')]);
      await update(page, () => chooser.setFiles({ name: 'noisy.csv', mimeType: 'text/csv', buffer: Buffer.from(noisy.text) }));
      await tab_to(page, 'button_entire_sample');
      await enter_update(page);
      const { suggestion } = await explore_by_keyboard(page);
      assert.equal(suggestion.patterns_of_two_or_more, 4);
      await tab_to(page, 'explore-use');
      await enter_update(page);
      await tab_to(page, 'calculate', true);
      await enter_update(page);
      const patterns = [...groups_by_pattern(await numbering(page), noisy.group_of).values()];
      const groups = patterns.filter((members) => members.length > 1);
      assert.deepEqual(groups.map((members) => [...new Set(members)].join()).sort(), ['falling', 'peak', 'rising', 'valley'],
        `at eps ${suggestion.eps}`);
      assert.deepEqual(groups.map((members) => members.length).sort(), [60, 65, 65, 70], 'every group whole');
      assert.equal(patterns.filter((members) => members.length === 1 && members[0] === 'outlier').length, 20);
    });

    assert.deepEqual(page_errors, []);
  });
});
