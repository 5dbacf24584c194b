// Undo, redo, the history and the sessions kept on disk, against the real executable: its
// store across a kill -9, its faults at start-up, and the page's added controls in Chromium.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import {
  ORIGIN, THREE_GROUPS, csv_file, list_lines, open_gated, reaction_url, run_to_exit, start_workbench, submit, update,
  with_temporary_directory, with_workbench,
} from './support.mjs';

const PASSWORD = 'history-password';

// Three tight groups and three objects far from everything: three one-object patterns.
const NOISY = THREE_GROUPS + ['N1,0.30,0.95,0.05,0.70', 'N2,0.95,0.05,0.60,0.20', 'N3,0.05,0.70,0.95,0.40'].join('\n') + '\n';

const data_url = (text) => `data:text/csv;base64,${Buffer.from(text).toString('base64')}`;

// ---- a client of the reactions, without a browser ---------------------------------------------

async function gated_client() {
  const page = await fetch(`${ORIGIN}/`);
  const cookie = page.headers.get('set-cookie').split(';')[0];
  const post = async (name, body) => fetch(reaction_url(name), {
    method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: JSON.stringify(body),
  });
  assert.equal((await post('check_password', { inputs: [PASSWORD] })).status, 200);
  let calculate = 0;
  // An update with the given field texts; `calculate` clicks "Calculate patterns".
  const send = async ({ data = null, union = '', selection = '', click = false, history = null, name = 'data.csv' }) => {
    if (click) calculate += 1;
    const body = {
      inputs: [data, null, union, selection, 0, '0.1', '0.0', '100', 'abs', 'fixed', calculate, 0],
      names: [name, null],
    };
    if (history) body.history = [history];
    const response = await post('pattern_func', body);
    if (response.status !== 200) throw new Error(`update answered ${response.status}: ${await response.text()}`);
    const answer = await response.json();
    const link = answer.outputs[9].find((node) => node.props?.href);
    return { list: answer.outputs[10], link: link?.props.href, quality: answer.quality, history: answer.history };
  };
  return { post, send, sessions: async () => (await post('sessions', { inputs: [] })).json() };
}

const mode = (path) => statSync(path).mode & 0o777;

test('a session kept on disk survives kill -9 and comes back whole', async () => {
  await with_temporary_directory('workbench-state-', async (state) => {
    const first = await start_workbench(PASSWORD, { STATE_DIR: state });
    let before;
    try {
      const client = await gated_client();
      await client.send({ data: data_url(THREE_GROUPS) });
      await client.send({ click: true });
      before = await client.send({ union: '1 2' });
      assert.equal(before.history.lines.length, 3);
      assert.equal(mode(state), 0o700);
      for (const name of readdirSync(state)) assert.equal(mode(join(state, name)), 0o600, name);

      // A second server on the same directory refuses to start, naming it.
      const second = await run_to_exit(PASSWORD, { STATE_DIR: state });
      assert.equal(second.code, 1);
      assert.match(second.stderr, new RegExp(`another tunnel-clustering server uses the state directory ${state}`));
    } finally {
      first.child.kill('SIGKILL');
      await first.exit_promise;
    }

    await with_workbench(PASSWORD, async () => {
      const client = await gated_client();
      const offers = await client.sessions();
      assert.equal(offers.current, null);
      assert.equal(offers.sessions.length, 1);
      assert.match(offers.sessions[0].label,
        /^Restore session of \d{1,2} [A-Z][a-z]{2} \d\d:\d\d: data\.csv, 12 objects, 2 patterns$/);
      const restored = await client.send({ history: `restore ${offers.sessions[0].id}` });
      assert.equal(restored.link, before.link, 'the export is byte for byte the one before the kill');
      assert.deepEqual(restored.list, before.list);
      assert.equal(restored.quality, before.quality);
      assert.deepEqual(restored.history, before.history);
      assert.deepEqual(restored.history.lines, [
        'data uploaded from data.csv → 1 pattern',
        'calculation on the entire sample: eps 0.1, fixed tube, absolute values, 100 tries → 3 patterns',
        'union 1 2 → 2 patterns',
      ]);
      // Undo goes on where the restored history stands, and is kept too.
      const undone = await client.send({ history: 'undo' });
      assert.equal(undone.history.current, 1);
      assert.equal((await client.sessions()).current, 'data.csv, 12 objects, 3 patterns');
    }, { environment: { STATE_DIR: state }, browsers: 0 });
  });
});

test('where the store goes: STATE_DIR=off writes nothing, else XDG_STATE_HOME or the home directory', async () => {
  const cases = [
    { environment: (home) => ({ STATE_DIR: 'off', HOME: home, XDG_STATE_HOME: join(home, 'xdg') }), written: null },
    { environment: (home) => ({ STATE_DIR: '', HOME: home, XDG_STATE_HOME: join(home, 'xdg') }), written: 'xdg/tunnel-clustering' },
    { environment: (home) => ({ STATE_DIR: '', HOME: home, XDG_STATE_HOME: '' }), written: '.local/state/tunnel-clustering' },
  ];
  for (const { environment, written } of cases) {
    await with_temporary_directory('workbench-home-', async (home) => {
      await with_workbench(PASSWORD, async () => {
        const client = await gated_client();
        await client.send({ data: data_url(THREE_GROUPS) });
        await client.send({ click: true });
      }, { environment: environment(home), browsers: 0 });
      if (written) assert.ok(existsSync(join(home, written, 'sessions.sqlite3')), written);
      else assert.deepEqual(readdirSync(home), [], 'nothing is written');
    });
  }
});

test('an unreadable store is moved aside, said once, and a fresh one kept', async () => {
  await with_temporary_directory('workbench-state-', async (state) => {
    writeFileSync(join(state, 'sessions.sqlite3'), 'not a database at all, but the analyst\'s bytes\n'.repeat(200));
    await with_workbench(PASSWORD, async ({ workbench }) => {
      assert.match(workbench.stderr, /could not be read .*; it was moved to .*sessions\.sqlite3\.unreadable-/);
      const aside = readdirSync(state).find((name) => name.startsWith('sessions.sqlite3.unreadable-'));
      assert.ok(aside, 'the file is moved aside, not deleted');
      assert.match(readFileSync(join(state, aside), 'utf8'), /^not a database at all/);
      const client = await gated_client();
      assert.match((await client.sessions()).note, /moved to/);
      assert.equal((await client.sessions()).note, null, 'said once');
      await client.send({ data: data_url(THREE_GROUPS) });
      const unioned = await client.send({ click: true });
      assert.equal(unioned.history.lines.length, 2, 'the fresh store keeps the steps');
    }, { environment: { STATE_DIR: state }, browsers: 0 });
  });
});

// ---- the page ---------------------------------------------------------------------------------

const export_href = (page) => page.$eval('#wrapper a', (link) => link.getAttribute('href'));
const history_lines = (page) => page.$$eval('#history li', (lines) => lines.map((line) => line.textContent));
const current_step = (page) => page.$eval('#history li[aria-current="step"]', (line) => Number(line.dataset.step));
const shown = (page, id) => page.$eval(`#${id}`, (element) => getComputedStyle(element).display !== 'none').catch(() => false);

test('the page: Undo, Redo and their keys, the History region, gathering, the current work and a restore', async () => {
  await with_temporary_directory('workbench-state-', (state) => with_workbench(PASSWORD, async ({ browser: { context }, restart }) => {
    const page = await context.newPage();
    await open_gated(page, PASSWORD);
    assert.equal(await page.locator('#sessions').count(), 0, 'nothing to offer on a fresh store');
    assert.equal(await shown(page, 'undo'), false);

    await update(page, () => page.setInputFiles('#load-data input[type="file"]', csv_file('noisy.csv', NOISY)));
    assert.equal(await shown(page, 'undo'), true);
    assert.equal(await page.locator('#undo').isDisabled(), true, 'nothing to undo after an upload');
    assert.equal(await page.locator('#redo').isDisabled(), true);

    await update(page, () => page.click('#calculate'));
    const calculated = { list: await list_lines(page), href: await export_href(page) };
    assert.equal(calculated.list.length, 6, 'three groups and three one-object patterns');
    assert.equal(await shown(page, 'gather-singletons'), true);

    await update(page, () => page.click('#gather-singletons'));
    const gathered = { list: await list_lines(page), href: await export_href(page) };
    assert.equal(gathered.list.length, 4);
    assert.equal(gathered.list[0], 'Patern number 0: number of paterns 3', 'the gathered objects are pattern 0');
    assert.equal(await page.textContent('#history-note'), 'gathered 3 one-object patterns into pattern 0');
    assert.equal(await shown(page, 'gather-singletons'), false);
    assert.deepEqual(await history_lines(page), [
      'data uploaded from noisy.csv → 1 pattern',
      'calculation on the entire sample: eps 0.1, fixed tube, absolute values, 100 tries → 6 patterns',
      'gathered 3 one-object patterns → 4 patterns',
    ]);
    assert.equal(await current_step(page), 2);
    assert.equal(await page.getAttribute('#history', 'role'), 'region');

    // The keys, outside a text field: back to the calculation exactly, and forward again.
    await update(page, () => page.keyboard.press('Control+z'));
    assert.deepEqual({ list: await list_lines(page), href: await export_href(page) }, calculated);
    assert.equal(await current_step(page), 1);
    assert.equal(await page.locator('#redo').isDisabled(), false);
    await update(page, () => page.keyboard.press('Control+Shift+z'));
    assert.deepEqual({ list: await list_lines(page), href: await export_href(page) }, gathered);

    // A click on a line, and Enter on another, jump there.
    await update(page, () => page.click('#history li[data-step="0"]'));
    assert.deepEqual(await list_lines(page), ['Patern number 0: number of paterns 15']);
    assert.equal(await page.locator('#undo').isDisabled(), true);
    await page.focus('#history li[data-step="2"]');
    await update(page, () => page.keyboard.press('Enter'));
    assert.deepEqual(await list_lines(page), gathered.list);

    // A second page that shows no table is offered the work in force.
    const other = await context.newPage();
    await open_gated(other, PASSWORD);
    await other.locator('#show-current-work').waitFor();
    assert.equal(await other.textContent('#show-current-work'), 'Show the current work: noisy.csv, 15 objects, 4 patterns');
    await update(other, () => other.click('#show-current-work'));
    assert.deepEqual(await list_lines(other), gathered.list);
    assert.deepEqual(await history_lines(other), await history_lines(page));
    assert.equal(await other.locator('#sessions').count(), 0);

    // After a restart a fresh page offers the session and brings it back.
    await restart();
    const fresh = await context.newPage();
    await open_gated(fresh, PASSWORD);
    const restore = fresh.locator('#sessions button').first();
    await restore.waitFor();
    assert.match(await restore.textContent(), /^Restore session of .+: noisy\.csv, 15 objects, 4 patterns$/);
    await update(fresh, () => restore.click());
    assert.deepEqual({ list: await list_lines(fresh), href: await export_href(fresh) }, gathered);
    assert.deepEqual(await history_lines(fresh), await history_lines(page));
    assert.equal(await fresh.locator('#sessions').count(), 0);
  }, { environment: { STATE_DIR: state } }));
});

test('a move back to a step whose export link the page holds brings no address; one it no longer holds does', async () => {
  await with_workbench(PASSWORD, async ({ browser: { context } }) => {
    const page = await context.newPage();
    await open_gated(page, PASSWORD);
    const links = [];
    const step = async (action) => {
      await update(page, action);
      links.push(await export_href(page));
    };
    await step(() => page.setInputFiles('#load-data input[type="file"]', csv_file('table.csv', THREE_GROUPS)));
    await step(() => page.click('#calculate'));
    await step(() => submit(page, 'input1', '1 2'));
    const brings_address = async (action) => (await (await update(page, action)).text()).includes('data:text/csv');

    // The links of the last three numberings shown are held: undo, redo and jumps among
    // them bring none.
    const redo_key = () => page.keyboard.press('Control+Shift+z');
    for (const [action, shown] of [[() => page.click('#undo'), 1], [() => page.click('#redo'), 2],
      [() => page.click('#history li[data-step="0"]'), 0], [redo_key, 1], [redo_key, 2]]) {
      assert.equal(await brings_address(action), false, `to step ${shown}`);
      assert.equal(await export_href(page), links[shown], `the link of step ${shown}`);
    }
    // A fourth numbering pushes out the oldest: going back to it brings its address again.
    await step(() => submit(page, 'input1', '0 1'));
    assert.equal((await history_lines(page)).length, 4);
    assert.equal(await brings_address(() => page.click('#history li[data-step="0"]')), true);
    assert.equal(await export_href(page), links[0]);
    assert.equal(await brings_address(() => page.click('#history li[data-step="3"]')), false);
    assert.equal(await export_href(page), links[3]);
  });
});
