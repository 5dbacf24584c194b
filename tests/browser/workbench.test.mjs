// The workbench in a real browser: the executable on port 8050, Chromium driven by
// Playwright, one analysis from the access gate to the chart archive.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import test from 'node:test';

import {
  ORIGIN, THREE_GROUPS, answer_of, applied, csv_file, first_page, gate, gather_page_errors, list_lines, listen_for_file_choosers,
  mark, open_gated, reaction_url, submit, update, with_browser, with_workbench, zip_entry_names,
} from './support.mjs';

const PASSWORD = 'lkjhgfdsazxcvbn';

const STATUS = 'Clustering will be applied to the entire sample with epsilon = 0.1, h = 0.0, '
  + 'type of values for classtering: absolute values, type of tube = fixed, '
  + 'clustering will be carried out 100 times';

const UPLOAD_STYLE = {
  width: '100%', height: '60px', lineHeight: '60px', borderWidth: '1px',
  borderStyle: 'dashed', borderRadius: '5px', textAlign: 'center', margin: '10px',
};

const CONTROLS = ['union-div', 'params-div', 'input5-div', 'input6-div', 'calculate',
  'patternlist-button', 'draw', 'draw-save', 'wrapper'];

// ---- page helpers ---------------------------------------------------------------------------

const displays = (page, ids) => page.evaluate(
  (ids) => Object.fromEntries(ids.map((id) => [id, getComputedStyle(document.getElementById(id)).display])), ids);

const inline_style = (page, id) => page.evaluate((id) => {
  const style = document.getElementById(id).style;
  return Object.fromEntries([...style].map((property) => [property, style.getPropertyValue(property)]));
}, id);

// Titles and trace names of the chart cards on show, each read once it is drawn (a card is
// drawn near the view): the names as the traces are drawn, the members first, the mean last.
async function cards(page) {
  const blocks = page.locator('#wrapper-charts > div');
  const shown = [];
  for (let i = 0; i < await blocks.count(); i += 1) {
    await blocks.nth(i).scrollIntoViewIfNeeded();
    await blocks.nth(i).locator('canvas[role="img"]').waitFor();
    shown.push(await blocks.nth(i).evaluate((block) => {
      const canvas = block.querySelector('canvas[role="img"]');
      const chart = window.Chart.getChart(canvas);
      const legend = block.querySelector('[role="group"]');
      return {
        className: block.className,
        canvases: block.querySelectorAll('canvas[role="img"]').length,
        title: block.querySelector('[role="heading"]').textContent,
        traces: [...[...legend.querySelectorAll('li')].map((item) => item.textContent), legend.firstElementChild.textContent],
        y: [chart.options.scales.y.min, chart.options.scales.y.max],
        categories: chart.scales.x.ticks.map((tick) => tick.label),
      };
    }));
  }
  return shown;
}

// Everything the page shows: the markup of its block and the values of its fields, less the
// line that tells why the last action failed and the drawings of the charts, which come and
// go with scrolling (the cards' titles stay).
const page_state = (page) => page.evaluate(() => {
  const block = document.body.firstElementChild.cloneNode(true);
  block.querySelector('#failure-message')?.remove();
  for (const chart of block.querySelectorAll('.card, #pattern-means')) {
    for (const part of [...chart.children].slice(1)) part.replaceChildren();
  }
  return {
    markup: block.outerHTML,
    fields: [...document.querySelectorAll('input:not([type="file"]), select')].map((field) => [field.id, field.value]),
  };
});

const failure_line = (page) => page.evaluate(() => {
  const line = document.getElementById('failure-message');
  return line && { text: line.textContent, role: line.getAttribute('role'), before: line.nextElementSibling.id };
});


// ---- the run -------------------------------------------------------------------------------

// One page for the whole road: each check starts from the workspace, the counts and the page
// the checks before it left (the data loaded, a calculation, the cards drawn, a union), as
// the analyst goes. A check that fails leaves the later ones running, on what it left.
test('workbench in the browser', async (t) => {
  await with_workbench(PASSWORD, async ({ workbench, browser }) => {
    const page = listen_for_file_choosers(await first_page(browser));
    const page_errors = gather_page_errors(page);
    const reactions = [];
    page.on('request', (request) => { if (request.url().startsWith(reaction_url(''))) reactions.push(request.url()); });

    await t.test('the page loads in its initial state and sends nothing', async () => {
      await page.goto(`${ORIGIN}/`);
      await page.waitForFunction(() => window.Chart !== undefined);
      const tree = await page.evaluate(() => {
        const block = document.body.firstElementChild;
        return {
          body_nodes: document.body.childNodes.length,
          children: [...block.children].map((child) => child.id || child.className || child.tagName),
          eps_text: document.getElementById('params-div').childNodes[3].nodeValue,
          title: document.title,
          stylesheet: document.querySelector('link[rel="stylesheet"]').getAttribute('href'),
        };
      });
      assert.deepEqual(tree, {
        body_nodes: 1,
        children: ['header', 'password-div', 'load-data', 'load-patterns', 'union-div', 'params-div', 'menu',
          'wrapper', 'calculate', 'patternlist-button', 'draw', 'DIV', 'wrapper-list', 'wrapper-charts'],
        eps_text: '\neps = ',
        title: 'math model visualisation',
        stylesheet: '/css2?family=Lato:wght@400;700&display=swap',
      });
      assert.equal(await page.isVisible('#password-input'), true);
      assert.deepEqual(Object.values(await displays(page, ['load-data', 'load-patterns', ...CONTROLS, 'wrapper-list']))
        .filter((display) => display !== 'none'), []);
      assert.deepEqual(reactions, []);
    });

    await t.test('a wrong password changes nothing', async () => {
      for (const text of ['wrong', `${PASSWORD} `, PASSWORD.toUpperCase()]) {
        await gate(page, text);
        assert.deepEqual(await displays(page, ['password-div', 'load-data', 'load-patterns']),
          { 'password-div': 'block', 'load-data': 'none', 'load-patterns': 'none' }, text);
      }
    });

    const assert_gate_open = async () => {
      assert.deepEqual(await inline_style(page, 'password-div'), { display: 'none' });
      for (const id of ['load-data', 'load-patterns']) {
        const look = await page.evaluate((id) => {
          const element = document.getElementById(id);
          const style = getComputedStyle(element);
          return {
            display: style.display, borderStyle: style.borderTopStyle, height: style.height,
            textAlign: style.textAlign, margin: style.marginTop,
            width: style.width, parent: `${element.parentElement.clientWidth}px`,
            radius: style.borderTopLeftRadius, line_height: style.lineHeight, border_width: style.borderTopWidth,
          };
        }, id);
        assert.equal(look.display, 'block', id);
        assert.equal(look.borderStyle, 'dashed', id);
        assert.equal(look.height, '60px', id);
        assert.equal(look.textAlign, 'center', id);
        assert.equal(look.margin, '10px', id);
        assert.equal(look.width, look.parent, `${id} spans its parent`);
        assert.equal(look.radius, UPLOAD_STYLE.borderRadius, id);
        assert.equal(look.line_height, UPLOAD_STYLE.lineHeight, id);
        assert.equal(look.border_width, UPLOAD_STYLE.borderWidth, id);
      }
      assert.equal(await page.textContent('#load-data'), 'Upload data');
    };

    await t.test('the right password opens the gate by Enter', async () => {
      await gate(page, PASSWORD, 'Enter');
      await assert_gate_open();
    });

    await t.test('on a fresh page the right password opens the gate by leaving the field', async () => {
      await page.reload();
      assert.equal(await page.isVisible('#password-input'), true);
      await gate(page, PASSWORD, 'blur');
      await assert_gate_open();
    });

    await t.test('a data upload shows every control and the status text', async () => {
      // A click anywhere in the area opens the file chooser.
      const answer = await update(page, async () => {
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#load-data')]);
        assert.equal(chooser.isMultiple(), false);
        await chooser.setFiles(csv_file('data.csv', THREE_GROUPS));
      });
      assert.equal(answer.status(), 200);
      assert.deepEqual(Object.values(await displays(page, CONTROLS)).filter((d) => d !== 'block'), []);
      const status = await page.evaluate(() => [...document.getElementById('wrapper').childNodes]
        .map((node) => node.nodeName + ':' + node.textContent));
      assert.deepEqual(status, [`#text:${STATUS}`, 'BR:', 'A:Download numbers of patterns']);
      assert.deepEqual(await list_lines(page), ['Patern number 0: number of paterns 12']);
      assert.equal(await page.textContent('#load-data'), 'Upload data', 'the area keeps its look');
    });

    await t.test('a calculation changes the pattern list', async () => {
      const answer = await update(page, () => page.click('#calculate'));
      assert.equal(answer.status(), 200);
      assert.deepEqual(await list_lines(page), [
        'Patern number 0: number of paterns 4', 'Patern number 1: number of paterns 4',
        'Patern number 2: number of paterns 4']);
    });

    let drawn;
    await t.test('"Draw interactive charts" shows one card per pattern number in order', async () => {
      await update(page, () => page.click('#draw'));
      drawn = await cards(page);
      assert.deepEqual(drawn.map((card) => [card.className, card.canvases, card.title]),
        [['card', 1, 'pattern 0'], ['card', 1, 'pattern 1'], ['card', 1, 'pattern 2']]);
      for (const card of drawn) {
        assert.equal(card.traces.length, 5);
        assert.equal(card.traces.at(-1), 'pattern');
        assert.deepEqual(card.y, [0, 1]);
        assert.deepEqual(card.categories, ['i1', 'i2', 'i3', 'i4']);
      }
      assert.deepEqual(drawn.map((card) => card.traces[0][0]).sort(), ['A', 'B', 'C']);
      await page.screenshot({ path: '/tmp/workbench.png', fullPage: true });
    });

    await t.test('a union clears its field and leaves the cards as they were', async () => {
      // Cards of the set on show are not drawn again: their canvases stay.
      await page.$$eval('#wrapper-charts canvas', (canvases) => canvases.forEach((canvas) => { canvas.dataset.kept = '1'; }));
      const answer = await update(page, () => submit(page, 'input1', '0 1'));
      const sent = reactions.length;
      assert.equal(answer.status(), 200);
      assert.equal(await page.inputValue('#input1'), '');
      await page.locator('#input1').blur();
      assert.equal(reactions.length, sent, 'a value written by the answer sends nothing');
      const lines = await list_lines(page);
      assert.equal(lines.length, 2);
      assert.deepEqual(lines.map((line) => line.replace(/.* /, '')).sort(), ['4', '8']);
      const kept = await page.$$eval('#wrapper-charts canvas', (canvases) => canvases.map((canvas) => canvas.dataset.kept));
      assert.ok(kept.length > 0 && kept.every((mark) => mark === '1'), `kept: ${kept}`);
      assert.deepEqual(await cards(page), drawn);
      assert.match(workbench.stdout, /^groups_union$/m);
    });

    await t.test('a rejected union stays in its field', async () => {
      const before = await list_lines(page);
      const answer = await update(page, () => submit(page, 'input1', '0,1'));
      assert.equal(answer.status(), 200);
      assert.equal(await page.inputValue('#input1'), '0,1');
      assert.deepEqual(await list_lines(page), before);
      await update(page, () => submit(page, 'input1', ''));
    });

    await t.test('a union submitted while an update is on its way goes out with the next update', async () => {
      // The first update is held back until the union has been submitted behind it.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let holding = true;
      await page.route(reaction_url('pattern_func'), async (route) => {
        if (holding) { holding = false; await held; }
        await route.continue();
      });
      const sent = [];
      const on_request = (request) => {
        if (request.url() === reaction_url('pattern_func')) sent.push(request.postDataJSON().inputs);
      };
      page.on('request', on_request);
      try {
        const answers = new Promise((resolve) => {
          let count = 0;
          const on_response = (response) => {
            if (response.url() !== reaction_url('pattern_func') || ++count < 2) return;
            page.off('response', on_response);
            resolve();
          };
          page.on('response', on_response);
        });
        await page.click('#button_entire_sample');
        await submit(page, 'input1', '0');
        release();
        await answers;
        assert.equal(sent.length, 2);
        assert.notEqual(sent[0][2], '0', 'the held update went out before the union was submitted');
        assert.equal(sent[1][2], '0', 'the union goes out with the next update');
        await page.waitForFunction(() => document.getElementById('input1').value === '');
      } finally {
        release();
        page.off('request', on_request);
        await page.unroute(reaction_url('pattern_func'));
      }
    });

    await t.test('the list toggle shows and hides the list', async () => {
      for (const [display, label] of [['block', 'Hide list of patterns'], ['none', 'Show list of patterns'],
        ['block', 'Hide list of patterns']]) {
        await mark(page, 'wrapper-list');
        await answer_of(page, 'show_list_func', () => page.click('#patternlist-button'));
        await applied(page, 'wrapper-list');
        assert.equal((await displays(page, ['wrapper-list']))['wrapper-list'], display);
        assert.equal(await page.textContent('#patternlist-button'), label);
      }
      assert.equal(await page.isVisible('#wrapper-list > div'), true);
    });

    await t.test('an eps text with a comma leaves the status unchanged', async () => {
      const answer = await update(page, () => submit(page, 'input3', '0,5'));
      assert.equal(answer.status(), 200);
      const { inputs, tokens } = answer.request().postDataJSON();
      assert.equal(inputs.length, 12);
      // The data file the server holds goes as its token, not again as its content.
      assert.equal(inputs[0], null);
      assert.match(tokens[0], /^[0-9a-f]{32}$/);
      // "Apply clustering to entire sample" was clicked once, by the held update above.
      assert.deepEqual(inputs.slice(1), [null, '', null, 1, '0,5', '0.0', '100', 'abs', 'fixed', 1, 1]);
      assert.equal(await page.inputValue('#input3'), '0,5');
      assert.equal(await page.evaluate(() => document.getElementById('wrapper').firstChild.nodeValue), STATUS);
      await update(page, () => submit(page, 'input3', '0.1'));
    });

    await t.test('a choice list sends its new value at once', async () => {
      const answer = await update(page, () => page.selectOption('#input5', 'tan'));
      assert.equal(answer.request().postDataJSON().inputs[8], 'tan');
      assert.match(await page.textContent('#wrapper'), /type of values for classtering: tangent of values,/);
      await update(page, () => page.selectOption('#input5', 'abs'));
      assert.match(await page.textContent('#wrapper'), /type of values for classtering: absolute values,/);
    });

    await t.test('pressing Enter twice sends one request', async () => {
      await update(page, () => submit(page, 'input4', '0.5'));
      const count = reactions.length;
      await page.press('#input4', 'Enter');
      await page.locator('#input4').blur();
      await update(page, () => submit(page, 'input4', '0.0'));
      assert.equal(reactions.length, count + 1);
    });

    await t.test('the export link carries the numbering', async () => {
      const link = await page.evaluate(() => {
        const a = document.getElementById('download-link');
        return { href: a.getAttribute('href'), download: a.getAttribute('download'), target: a.getAttribute('target'),
          text: a.textContent, parent: a.parentElement.id };
      });
      assert.equal(link.download, 'number_of_patterns.csv');
      assert.equal(link.target, '_blank');
      assert.equal(link.text, 'Download numbers of patterns');
      assert.equal(link.parent, 'wrapper');
      const prefix = 'data:text/csv;charset=utf-8,';
      assert.ok(link.href.startsWith(prefix), link.href);
      const csv = decodeURIComponent(link.href.slice(prefix.length)).split('\n');
      assert.equal(csv[0], 'Object,Pattern');
      assert.equal(csv.length, 14);
      assert.match(csv[1], /^A1,[01]$/);
    });

    await t.test('a failing update leaves the page as it was', async () => {
      const before = await page_state(page);
      const failed = await answer_of(page, 'pattern_func', () => submit(page, 'input3', '.'));
      assert.equal(failed.status(), 500);
      // Updates go out one at a time: once the next one is on its way, the failed answer
      // has been handled. The next one fails the same way, as the field still holds ".".
      const next = page.waitForResponse((response) => response.url() === reaction_url('pattern_func'));
      await Promise.all([
        page.waitForRequest((request) => request.url() === reaction_url('pattern_func')),
        page.click('#button_entire_sample'),
      ]);
      const expected_fields = before.fields.map(([id, value]) => [id, id === 'input3' ? '.' : value]);
      assert.deepEqual(await page_state(page), { markup: before.markup, fields: expected_fields });
      assert.equal((await next).status(), 500);
      assert.deepEqual(await page_state(page), { markup: before.markup, fields: expected_fields });
      assert.match(workbench.stderr, /POST \/reaction\/pattern_func: tunnel::error: /);
      // The reason shows just above the status area, without the place in the source.
      assert.deepEqual(await failure_line(page), { text: 'eps text "." is not a number', role: 'alert', before: 'wrapper' });
      const restored = await update(page, () => submit(page, 'input3', '0.1'));
      assert.equal(restored.status(), 200);
      assert.equal(await failure_line(page), null, 'a successful update removes it');
    });

    await t.test('"Download charts as zip" saves charts.zip with one image per pattern', async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#draw-save')]);
      assert.equal(download.suggestedFilename(), 'charts.zip');
      const names = zip_entry_names(readFileSync(await download.path()));
      assert.deepEqual(names, ['pattern_00.png', 'pattern_01.png']);
      assert.equal(await page.evaluate(() => document.getElementById('download-charts').childNodes.length), 0);
    });

    await t.test('a reload brings the initial page back while the workspace keeps its data', async () => {
      const lines = await list_lines(page);
      await page.fill('#input3', '0.7');
      await page.reload();
      await page.waitForFunction(() => window.Chart !== undefined);
      assert.equal(await page.inputValue('#input3'), '0.1');
      assert.equal(await page.inputValue('#input1'), '');
      assert.equal(await page.inputValue('#input6'), 'fixed');
      assert.equal(await page.isVisible('#password-input'), true);
      assert.deepEqual(Object.values(await displays(page, ['load-data', ...CONTROLS])).filter((d) => d !== 'none'), []);
      assert.equal(await page.evaluate(() => document.getElementById('wrapper-charts').childNodes.length), 0);
      await gate(page, PASSWORD);
      // Only the upload areas are shown until the first answer. The same file again is a
      // new content for the reloaded page, but not for the workspace, which keeps its state.
      const answer = await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('data.csv', THREE_GROUPS)));
      assert.equal(answer.status(), 200);
      assert.deepEqual(await list_lines(page), lines);
      assert.equal((await cards(page)).length, 3, 'the stored cards come back with the first update');
    });

    await t.test('a pattern-number file with other labels enters numbers-only mode', async () => {
      const numbers = 'Object,Pattern\nX1,0\nX2,1\nX3,1\n';
      // This time the file is dropped on the area.
      const answer = await update(page, async () => {
        const dropped = await page.evaluateHandle((text) => {
          const transfer = new DataTransfer();
          transfer.items.add(new File([text], 'numbers.csv', { type: 'text/csv' }));
          return transfer;
        }, numbers);
        await page.dispatchEvent('#load-patterns', 'drop', { dataTransfer: dropped });
      });
      assert.equal(answer.status(), 200);
      assert.deepEqual(await displays(page, CONTROLS), {
        'union-div': 'block', 'params-div': 'none', 'input5-div': 'none', 'input6-div': 'none', calculate: 'none',
        'patternlist-button': 'block', draw: 'none', 'draw-save': 'none', wrapper: 'block',
      });
      const status = await page.evaluate(() => [...document.getElementById('wrapper').childNodes].map((node) => node.nodeName));
      assert.deepEqual(status, ['BR', 'A']);
      assert.deepEqual(await list_lines(page), ['Patern number 0: number of paterns 1', 'Patern number 1: number of paterns 2']);
      assert.deepEqual(await cards(page), []);
    });

    assert.deepEqual(page_errors, []);
  });
});

// ---- long calculations, and what travels between page and server -----------------------------

// One value shared by all in the first indicator, uniform values in the others: in a narrow
// tube every object ends alone, and none can be told apart by the first indicator alone, so
// a try takes long.
function slow_table(rows) {
  let state = 12345;
  const unit = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return (state / 2147483648).toFixed(6);
  };
  const lines = ['id,a,b,c,d,e,f,g,h'];
  for (let i = 0; i < rows; i += 1) lines.push([i, '0.5', ...Array.from({ length: 7 }, unit)].join(','));
  return lines.join('\n') + '\n';
}

const open_page = async (context) => open_gated(await context.newPage(), PASSWORD);

// Two browsers against one server: what one page's calculation or upload does to the other's
// is the point, so the checks share them and the workspace the earlier checks left.
test('long calculations and uploads that travel once', async (t) => {
  await with_workbench(PASSWORD, async ({ workbench, browsers }) => {
    const page = await open_page(browsers[0].context);
    const other = await open_page(browsers[1].context);
    const page_errors = gather_page_errors(page, other);

    await t.test('a calculation shows its progress and stops on "Stop"', async () => {
      await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('slow.csv', slow_table(60000))));
      await update(page, () => submit(page, 'input3', '0.0001'));
      await update(page, () => submit(page, 'input_t', '1000000'));
      const lines = await list_lines(page);

      const answer = answer_of(page, 'pattern_func', () => page.click('#calculate'));
      const bar = page.locator('#calculation-progress');
      await bar.waitFor({ state: 'visible' });
      assert.equal(await bar.getAttribute('role'), 'progressbar');
      assert.equal(await bar.getAttribute('aria-valuemax'), '1000000');
      assert.match(await bar.textContent(), /^\d+ of 1000000 tries, \d+\.\d s$/);
      // The bar and the button come right after "Calculate patterns".
      assert.deepEqual(await page.evaluate(() => {
        const calculate = document.getElementById('calculate');
        return [calculate.nextElementSibling.id, calculate.nextElementSibling.nextElementSibling.id];
      }), ['calculation-progress', 'calculation-stop']);

      // Another browser's update waits for the calculation, and its page shows the bar too.
      const waiting = answer_of(other, 'pattern_func',
        () => other.setInputFiles('#load-data input[type="file"]', csv_file('slow.csv', slow_table(60000))));
      await other.locator('#calculation-progress').waitFor({ state: 'visible' });

      await page.click('#calculation-stop');
      const stopped = await answer;
      // Stopped before a try completed, the update fails and nothing changes; after one,
      // the best completed try is the division.
      if (stopped.status() === 200) {
        await page.waitForFunction((before) => document.getElementById('wrapper-list').textContent !== before, lines.join(''));
      } else {
        assert.equal(stopped.status(), 500);
        assert.match(workbench.stderr, /calculation stopped/);
        assert.deepEqual(await list_lines(page), lines);
      }
      await bar.waitFor({ state: 'detached' });
      assert.equal(await page.locator('#calculation-stop').count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'calculate',
        'after "Stop" the focus is back on "Calculate patterns"');
      assert.match(await page.textContent('#wrapper'), /carried out 1000000 times/);

      assert.equal((await waiting).status(), 200);
      await other.locator('#calculation-progress').waitFor({ state: 'detached' });
    });

    await t.test('an unchanged upload goes as its token; another page\'s file makes it go again', async () => {
      const small = 'id,a,b\nP,0.1,0.2\nQ,0.8,0.9\n';
      await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('small.csv', small)));
      await update(other, () => other.setInputFiles('#load-data input[type="file"]', csv_file('data.csv', THREE_GROUPS)));
      assert.equal((await list_lines(other))[0], 'Patern number 0: number of paterns 12');

      // The first page's token names a content the server no longer holds: the page sends
      // its file again, with no failure to see, and the two pages alternate.
      const sent = [];
      const listen = (request) => { if (request.url() === reaction_url('pattern_func')) sent.push(request.postDataJSON()); };
      page.on('request', listen);
      const statuses = [];
      const record = (response) => { if (response.url() === reaction_url('pattern_func')) statuses.push(response.status()); };
      page.on('response', record);
      await mark(page, 'wrapper');
      const resent = page.waitForResponse((response) => response.url() === reaction_url('pattern_func') && response.status() === 200);
      await submit(page, 'input4', '0.5');
      await resent;
      await applied(page, 'wrapper');
      page.off('request', listen);
      page.off('response', record);
      assert.deepEqual(statuses, [409, 200]);
      assert.equal(sent[0].inputs[0], null);
      assert.match(sent[0].tokens[0], /^[0-9a-f]{32}$/);
      assert.ok(sent[1].inputs[0].startsWith('data:text/csv;base64,'));
      assert.equal(sent[1].tokens[0], null);
      assert.equal((await list_lines(page))[0], 'Patern number 0: number of paterns 2');
      assert.match(await page.textContent('#wrapper'), /h = 0\.5,/);

      // Then the token goes again, and the shown cards and export are named.
      const next = await update(page, () => submit(page, 'input4', '0.0'));
      const body = next.request().postDataJSON();
      assert.equal(body.inputs[0], null);
      assert.equal(body.shown.length, 2);
      assert.notEqual(body.shown[1], null, 'the page names the export numbering it holds');
      const link = await page.getAttribute('#download-link', 'href');
      assert.ok(link.startsWith('data:text/csv;charset=utf-8,'), 'the kept export address stays on the link');
    });

    assert.deepEqual(page_errors, []);
  }, { browsers: 2 });
});

// ---- the analyst's aids -------------------------------------------------------------------------

// The quality of a division as the clustering rates a try: the spread of the pattern
// centres minus the mean scatter inside the patterns.
function division_quality(rows, numbers) {
  const groups = new Map();
  rows.forEach((row, i) => {
    if (numbers[i] < 0) return;
    if (!groups.has(numbers[i])) groups.set(numbers[i], []);
    groups.get(numbers[i]).push(row);
  });
  const mean = (members) => members[0].map((_, c) => members.reduce((sum, row) => sum + row[c], 0) / members.length);
  const scatter = (members) => {
    const centre = mean(members);
    return members.reduce((sum, row) => sum + row.reduce((s, v, c) => s + (v - centre[c]) ** 2, 0), 0) / members.length;
  };
  const centres = [...groups.values()].map(mean);
  const k = centres.length;
  let spread = 0;
  for (let i = 0; i < k; i += 1) {
    for (let j = i + 1; j < k; j += 1) spread += centres[i].reduce((s, v, c) => s + (v - centres[j][c]) ** 2, 0);
  }
  spread /= 2 * k * k;
  const mean_scatter = [...groups.values()].reduce((sum, members) => sum + scatter(members), 0) / k;
  return { quality: spread - mean_scatter, spread, mean_scatter, k };
}

const data_rows = (text) => text.trim().split('\n').slice(1).map((line) => line.split(',').slice(1).map(Number));

async function export_numbers(page) {
  const href = await page.getAttribute('#download-link', 'href');
  const csv = decodeURIComponent(href.slice(href.indexOf(',') + 1)).trim().split('\n').slice(1);
  return csv.map((line) => Number(line.split(',')[1]));
}

// One page with a data file loaded: the checks follow one another on its workspace (a
// calculation, a merge, fields left unused), each from what the one before left.
test('the analyst\'s aids', async (t) => {
  await with_workbench(PASSWORD, async ({ browser }) => {
    const page = await open_page(browser.context);
    const page_errors = gather_page_errors(page);
    await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('data.csv', THREE_GROUPS)));

    await t.test('a bad data file shows its reason and changes nothing else', async () => {
      const before = await page_state(page);
      const failed = await answer_of(page, 'pattern_func',
        () => page.setInputFiles('#load-data input[type="file"]', csv_file('bad.csv', 'Object,a,b\nX,0.5,abc\n')));
      assert.equal(failed.status(), 500);
      await page.waitForSelector('#failure-message');
      const line = await failure_line(page);
      assert.equal(line.role, 'alert');
      assert.equal(line.before, 'wrapper');
      assert.match(line.text, /line 2, column 3 \(indicator "b"\): the value "abc" is not a number/);
      assert.doesNotMatch(line.text, /\.cpp|\bat\b/, 'no place in the source');
      assert.deepEqual(await page_state(page), before);
      await update(page, () => submit(page, 'input4', '0.5'));
      assert.equal(await failure_line(page), null);
    });

    await t.test('the quality line follows a calculation and a merge', async () => {
      const rows = data_rows(THREE_GROUPS);
      const check = async () => {
        const expected = division_quality(rows, await export_numbers(page));
        const text = await page.textContent('#division-quality');
        const patterns = `${expected.k} pattern${expected.k === 1 ? '' : 's'}`;
        assert.equal(text, `quality ${expected.quality.toFixed(4)} = centre spread ${expected.spread.toFixed(4)} `
          + `\u2212 mean scatter ${expected.mean_scatter.toFixed(4)} over ${patterns}`);
        assert.equal(await page.getAttribute('#division-quality', 'role'), 'status');
        assert.equal(await page.evaluate(() => document.getElementById('division-quality').previousElementSibling.id), 'wrapper-list');
        return expected;
      };
      assert.equal((await check()).k, 1);
      await update(page, () => page.click('#calculate'));
      assert.equal((await check()).k, 3);
      await update(page, () => submit(page, 'input1', '0 1'));
      assert.equal((await check()).k, 2);
    });

    await t.test('a field text left unused gets a note and a mark until a good text is used', async () => {
      const notes = () => page.evaluate(() => {
        const line = document.getElementById('ignored-inputs');
        return line && {
          role: line.getAttribute('role'),
          label: line.getAttribute('aria-label'),
          after: line.previousElementSibling.id || line.previousElementSibling.className,
          before: line.nextElementSibling.id,
          notes: [...line.children].map((note) => note.textContent),
        };
      });
      const invalid = () => page.evaluate(() => ['input1', 'input2', 'input3', 'input4', 'input_t']
        .filter((id) => document.getElementById(id).getAttribute('aria-invalid') === 'true'));
      // Two patterns (0 and 1) are left by the merge above; t is 100, eps 0.1, h 0.5.
      const cases = [
        ['input_t', 'abc', 't: "abc" is not a whole number from 1 to 1 000 000; 100 times stays in force', '7'],
        ['input_t', '2000000', 't: "2000000" is not a whole number from 1 to 1 000 000; 7 times stays in force', '100'],
        ['input3', 'x', 'eps: "x" is not a decimal number (digits and one point); 0.1 stays in force', '0.1'],
        ['input4', '0,5', 'h: "0,5" is not a decimal number (digits and one point); 0.5 stays in force', '0.5'],
        ['input1', '99 100', 'union: "99 100" names patterns that do not exist (the greatest pattern number is 1); '
          + 'no patterns are merged', ''],
        ['input2', '1;0', 'selection: "1;0" may hold only digits and spaces; the entire sample stays in force', ''],
        ['input2', '5', 'selection: "5" names patterns that do not exist (the greatest pattern number is 1); '
          + 'the entire sample stays in force', ''],
      ];
      for (const [id, bad, note, good] of cases) {
        await update(page, () => submit(page, id, bad));
        assert.deepEqual(await notes(page), {
          role: 'status', label: 'Inputs left unused', after: 'menu', before: 'wrapper', notes: [note],
        }, `${id} ${bad}`);
        assert.deepEqual(await invalid(), [id]);
        assert.equal(await page.inputValue(`#${id}`), bad, 'the text stays in its field');
        await update(page, () => submit(page, id, good));
        assert.equal(await notes(page), null, `${id} ${good}`);
        assert.deepEqual(await invalid(), []);
      }

      // Two at once, one line each in the order of the steps, just after the failure line
      // while there is one; a failed update leaves the notes as they were.
      await update(page, () => submit(page, 'input_t', 'many'));
      await update(page, () => submit(page, 'input1', '7'));
      assert.deepEqual((await notes(page)).notes.map((note) => note.split(':')[0]), ['union', 't']);
      const failed = await answer_of(page, 'pattern_func', () => submit(page, 'input3', '.'));
      assert.equal(failed.status(), 500);
      await page.waitForSelector('#failure-message');
      assert.deepEqual(await notes(page).then((line) => [line.after, line.notes.length]), ['failure-message', 2]);
      await update(page, () => submit(page, 'input3', '0.1'));
      await update(page, () => submit(page, 'input1', ''));
      await update(page, () => submit(page, 'input_t', '100'));
      assert.equal(await notes(page), null);
      assert.deepEqual(await invalid(), []);
    });

    await t.test('a request refused by the gate says that the password is needed', async () => {
      await with_browser(async (stranger) => {
        const other = await first_page(stranger);
        await other.goto(`${ORIGIN}/`);
        await other.waitForFunction(() => window.Chart !== undefined);
        const refused = await answer_of(other, 'pattern_func',
          () => other.setInputFiles('#load-data input[type="file"]', csv_file('data.csv', THREE_GROUPS)));
        assert.equal(refused.status(), 403);
        await other.waitForSelector('#failure-message');
        assert.match((await failure_line(other)).text, /password is needed/);
      });
    });

    await t.test('exploring eps draws a chart, lets updates through, and a click takes an eps', async () => {
      await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('slow.csv', slow_table(20000))));
      assert.equal(await page.inputValue('#input_t'), '100');
      assert.equal(await page.isVisible('#explore-eps'), true);
      assert.deepEqual(await page.evaluate(() => document.getElementById('draw-save').nextElementSibling.id), 'explore-eps');
      await page.click('#explore-eps');
      assert.equal(await page.getAttribute('#eps-explorer', 'role'), 'region');
      assert.deepEqual(await page.evaluate(() => ['from', 'to', 'steps'].map((k) => document.getElementById(`explore-${k}`).value)),
        ['0.01', '0.5', '25']);
      await page.fill('#explore-from', '0.0002');
      await page.fill('#explore-to', '0.2');
      await page.fill('#explore-steps', '4');
      const swept = page.waitForResponse((response) => response.url() === reaction_url('sweep'));
      await page.click('#explore-run');
      await page.locator('#explore-progress').waitFor({ state: 'visible' });
      // An update is served while the run goes on.
      const served = await update(page, () => submit(page, 'input4', '0.25'));
      assert.equal(served.status(), 200);
      assert.equal(await page.isVisible('#explore-progress'), true, 'the run was still going');
      const answer = await (await swept).json();
      assert.equal(answer.points.length, 4);
      assert.equal(answer.stopped, false);
      await page.locator('#explore-progress').waitFor({ state: 'detached' });
      const chart = await page.evaluate(() => {
        const drawn = window.Chart.getChart(document.getElementById('explore-chart'));
        return drawn.data.datasets.map((dataset) => [dataset.label, dataset.data.length]);
      });
      assert.deepEqual(chart.slice(0, 5), [['number of patterns', 4], ['patterns of two or more objects', 4],
        ['objects left alone', 4], ['agreement with the step before', 4], ['best quality', 4]]);
      assert.ok(answer.points[0].patterns >= answer.points[3].patterns, 'a wider tube makes fewer patterns');

      // A click on the last point commits its eps, as if typed.
      await page.locator('#explore-chart').scrollIntoViewIfNeeded();
      const position = await page.evaluate(() => {
        const drawn = window.Chart.getChart(document.getElementById('explore-chart'));
        const point = drawn.getDatasetMeta(0).data[3];
        const box = drawn.canvas.getBoundingClientRect();
        return { x: box.left + point.x, y: box.top + point.y };
      });
      const committed = await update(page, () => page.mouse.click(position.x, position.y));
      assert.equal(committed.request().postDataJSON().inputs[5], '0.2');
      assert.equal(await page.inputValue('#input3'), '0.2');
      assert.match(await page.textContent('#wrapper'), /epsilon = 0\.2,/);
    });

    await t.test('a stopped run says at which eps it stopped, and the focus goes back to "Run"', async () => {
      const swept = page.waitForResponse((response) => response.url() === reaction_url('sweep'));
      await page.click('#explore-run');
      await page.locator('#explore-stop').waitFor({ state: 'visible' });
      await page.focus('#explore-stop');
      await page.keyboard.press('Enter');
      const answer = await (await swept).json();
      assert.equal(answer.stopped, true);
      const expected = [0.0002, 0.002, 0.02, 0.2][answer.points.length];
      assert.ok(Math.abs(answer.stopped_at / expected - 1) < 1e-9, `stopped at ${answer.stopped_at}`);
      await page.waitForSelector('#explore-stopped');
      assert.match(await page.textContent('#explore-stopped'), /^stopped at eps 0\.0*2$/);
      assert.equal(await page.getAttribute('#explore-stopped', 'role'), 'status');
      await page.locator('#explore-progress').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'explore-run');
    });

    assert.deepEqual(page_errors, []);
  });
});
