// What a newcomer meets in the browser: notes on files that cannot be what was meant, a
// second page whose first click acts, a file loaded again over another page's, advice that
// goes with its data, the word while only pattern numbers are loaded, the hover label and
// "Find object" after a union. Each check runs in a browser of its own.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  csv_file, gather_page_errors, launch_shared_browser, list_lines, open_gated, submit, update, with_workbench,
} from './support.mjs';

const PASSWORD = 'newcomer-password';

// Three clear groups of four objects; `prefix` names the objects.
const groups = (prefix) => [
  'Object,i1,i2,i3,i4',
  ...[[0.1, 0.12, 0.11, 0.1], [0.5, 0.52, 0.51, 0.5], [0.9, 0.88, 0.89, 0.9]].flatMap((values, g) =>
    [0, 1, 2, 3].map((k) => [`${prefix}${g * 4 + k + 1}`, ...values.map((v) => (v + k * 0.01).toFixed(2))].join(','))),
].join('\n') + '\n';

const upload_data = (page, name, text) =>
  update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file(name, text)));
const notes = (page) => page.$$eval('#ignored-inputs > div', (lines) => lines.map((line) => line.textContent));

test('a newcomer in the browser', async (t) => {
  await with_workbench(PASSWORD, async ({ browser }) => {
    // A context of its own for every page: no cookie, storage or cache is shared. A check
    // fails on a script error of any page it opened.
    const errors_of_pages = [];
    t.afterEach(() => assert.deepEqual(errors_of_pages.splice(0).flat(), []));
    const fresh_page = async () => {
      const page = await (await browser.new_context()).newPage();
      errors_of_pages.push(gather_page_errors(page));
      return open_gated(page, PASSWORD);
    };

    await t.test('a file that can hardly be meant as it reads says so', async () => {
      const cases = [
        {
          file: 'Object;housing;jobs\nP1;0.5;0.25\nP2;0.75;0.5\n',
          note: 'the file has no indicator columns; its lines are separated by \';\' — save it separated by commas',
        },
        {
          file: 'Object,housing,jobs\nP1,0.5,0.25\nP2,0.75,0.5\nP3,833,0.5\n',
          note: '1 value lies outside 0 to 1: 833 at line 4, indicator "housing"',
        },
        {
          file: 'Object;housing;jobs\nP1;0,5;0,25\n',
          failure: 'data file, line 2: 3 cells where the header has 1; its lines are separated by \';\' — '
            + 'save it separated by commas, with decimal points',
        },
      ];
      for (const c of cases) {
        const page = await fresh_page();
        const answer = await upload_data(page, 'table.csv', c.file);
        if (c.note) {
          assert.equal(answer.status(), 200);
          assert.deepEqual(await notes(page), [c.note]);
          await update(page, () => submit(page, 'input3', '0.2'));
          assert.deepEqual(await notes(page), [c.note], 'the note stays while the file is loaded');
        } else {
          await page.locator('#failure-message').waitFor();
          assert.equal(await page.textContent('#failure-message'), c.failure);
        }
      }
    });

    await t.test('each page\'s first click calculates, and a file loaded again says why', async () => {
      const first = await fresh_page();
      const second = await fresh_page();
      await upload_data(first, 'profiles.csv', groups('A'));
      await update(first, () => first.click('#calculate'));
      assert.equal((await list_lines(first)).length, 3);

      await upload_data(second, 'noisy_profiles.csv', groups('B'));
      assert.equal((await list_lines(second)).length, 1);
      await update(second, () => second.click('#calculate'));
      assert.equal((await list_lines(second)).length, 3, 'the second page\'s first click calculates');

      // The first page's file goes again, over the second page's: the notes line says so.
      // (The first answer is 409, the server no longer holding the page's token; the page
      // sends its file again.)
      await update(first, () => submit(first, 'input1', '1 2'));
      await first.locator('#ignored-inputs').waitFor();
      assert.equal((await notes(first))[0], 'this page\'s file profiles.csv was loaded again, replacing '
        + 'noisy_profiles.csv that another page loaded; the division starts afresh');
    });

    await t.test('a new upload clears the advice of "Explore eps"', async () => {
      const page = await fresh_page();
      await upload_data(page, 'profiles.csv', groups('A'));
      await page.click('#explore-eps');
      await page.fill('#explore-from', '0.05');
      await page.fill('#explore-steps', '5');
      await page.click('#explore-run');
      await page.locator('#explore-suggestion').waitFor();
      await upload_data(page, 'other.csv', groups('C'));
      assert.equal(await page.locator('#explore-use').count(), 0);
      assert.equal(await page.locator('#explore-suggestion').count(), 0);
      assert.equal(await page.evaluate(() => window.Chart.getChart(document.getElementById('explore-chart'))), undefined);
    });

    await t.test('while only pattern numbers are loaded, one line says why the controls are gone', async () => {
      const page = await fresh_page();
      await upload_data(page, 'profiles.csv', groups('A'));
      await update(page, () => page.setInputFiles('#load-patterns input[type="file"]',
        csv_file('numbers.csv', 'Object,Pattern\nX1,0\nX2,1\n')));
      assert.equal(await page.isVisible('#calculate'), false);
      assert.deepEqual(await notes(page), ['Only pattern numbers are loaded: their labels differ from the data\'s. '
        + 'Upload a data file with these labels to calculate and draw.']);
      await upload_data(page, 'profiles.csv', groups('A') + 'A13,0.3,0.3,0.3,0.3\n');
      assert.equal(await page.isVisible('#calculate'), true);
      assert.equal(await page.locator('#ignored-inputs').count(), 0);
    });

    await t.test('the hover label lies over the highlight, and "Find object" forgets a place a union moved', async () => {
      const page = await fresh_page();
      await upload_data(page, 'profiles.csv', groups('A'));
      await update(page, () => page.click('#calculate'));
      await update(page, () => page.click('#draw'));
      const card = page.locator('#wrapper-charts > .card').first();
      await card.locator('canvas[role="img"]').waitFor();
      // The label of the hovered trace stands above every layer of its plot.
      assert.equal(await card.evaluate((block) => {
        const tip = block.querySelector('div[role="status"][style*="pointer-events: none"]');
        const z = (node) => Number(getComputedStyle(node).zIndex) || 0;
        return [...tip.parentElement.querySelectorAll('canvas')].every((canvas) => z(canvas) < z(tip));
      }), true);

      await submit(page, 'find-object', 'A1');
      await page.waitForFunction(() => document.getElementById('find-object-result').textContent !== '');
      assert.match(await page.textContent('#find-object-result'), /^A1 is in pattern \d$/);
      await update(page, () => submit(page, 'input1', '0 1 2'));
      await page.locator('#charts-out-of-date').waitFor();
      assert.equal(await page.textContent('#find-object-result'), '');
    });
  }, { launch: launch_shared_browser });
});
