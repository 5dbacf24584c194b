// The update cycle: sends the gate, toggle, update and archive reactions, queues updates
// and archive builds in the order the user acted, and applies an answer (page_answer.js).
// A failed answer changes nothing but the line that says why. What follows an update
// beyond its answer (the "Explore eps" button) lives above this module and hears of it
// through the hook after_update (hook_update), which page.js sets.
import { apply_answer, held_export_numbering, set_export_numbering } from './page_answer.js';
import { set_charts_out_of_date, shown_chart_set, while_building_held } from './page_charts.js';
import {
  UPLOAD_AREAS, click_count, commits_now, field_value, forget_tokens, set_token, start_click_counts, token_of,
  upload_content, upload_name, uploads_now,
} from './page_controls.js';
import { added_line, element, open_download } from './page_dom.js';
import { clear_find_result } from './page_find.js';
import { answer_of, clear_failure, enqueue, post, read_json, show_failure } from './page_net.js';
import { archive_view, watch_progress } from './page_progress.js';

// What each answer sets, in the order of its outputs.
const GATE_OUTPUTS = [
  ['password-div', 'style'], ['load-data', 'style'], ['load-patterns', 'style'],
];
const TOGGLE_OUTPUTS = [['wrapper-list', 'style'], ['patternlist-button', 'label']];
const UPDATE_OUTPUTS = [
  ['union-div', 'style'], ['params-div', 'style'], ['input5-div', 'style'],
  ['input6-div', 'style'], ['calculate', 'style'], ['patternlist-button', 'style'],
  ['draw', 'style'], ['draw-save', 'style'], ['wrapper', 'style'],
  ['wrapper', 'status'], ['wrapper-list', 'list'], ['wrapper-charts', 'charts'],
  ['input1', 'value'], ['input2', 'value'],
];

// Run once an update's answer has applied (given the answer), and once the gate has opened.
const hooks = { after_update: () => {}, after_gate: () => {} };

export function hook_update(given) {
  Object.assign(hooks, given);
}

// ---- requests -------------------------------------------------------------------------

// Sends one reaction and gives its JSON answer, or null when it failed, the failure line
// saying why while `current()` says the answer still matters; `extras` go beside the inputs.
export function json_answer(name, inputs, { extras = {}, current = () => true } = {}) {
  return answer_of(() => post(name, inputs, extras), read_json, current);
}

// Sends one reaction and applies its outputs; any failure leaves the page as it is.
// `current`, when given, tells whether the answer still belongs to the latest request of
// its kind: gate and toggle requests are not queued, and their answers may cross.
async function call(name, inputs, outputs, current = () => true) {
  const answer = await json_answer(name, inputs, { current });
  if (!answer || !Array.isArray(answer.outputs) || answer.outputs.length !== outputs.length) return;
  if (!current()) return;
  apply_answer(outputs.map(([id, property], i) => [id, property, answer.outputs[i]]));
}

let gate_requests = 0;
// Once the gate opens, the focus moves on to "Upload data".
export async function send_gate() {
  const request = ++gate_requests;
  await call('check_password', [field_value('password-input')], GATE_OUTPUTS, () => request === gate_requests);
  if (request === gate_requests && element('password-div').style.display === 'none') {
    element('load-data').focus();
    hooks.after_gate();
  }
}

export function send_toggle(count) {
  return call('show_list_func', [count], TOGGLE_OUTPUTS, () => count === click_count('patternlist-button'));
}

// A file chosen in an upload area goes to the server first as it is, the whole body of a
// request of its own; the update then names it by the token that request answers, as it
// names a file the server holds already. Gives the tokens of `files` (an upload area's
// file, or null), or the refused response.
const UPLOAD_REACTIONS = { 'load-data': 'upload_data', 'load-patterns': 'upload_patterns' };

async function send_files(files) {
  const tokens = {};
  for (const id of UPLOAD_AREAS) {
    tokens[id] = files[id] ? token_of(id) : null;
    if (!files[id] || tokens[id]) continue;
    const response = await fetch('/reaction/' + UPLOAD_REACTIONS[id], {
      method: 'POST', body: files[id], credentials: 'same-origin',
    });
    if (!response.ok) return { refused: response };
    const { token } = await response.json();
    if (typeof token !== 'string') return { refused: response };
    tokens[id] = token;
    if (upload_content(id) === files[id]) set_token(id, token);
  }
  return { tokens };
}

// A file as a data URL: how an update carries it inside its own body.
function data_url(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.addEventListener('load', () => resolve(reader.result));
    reader.addEventListener('error', () => reject(reader.error));
    reader.readAsDataURL(file);
  });
}

// An upload goes as its token (update_extras), or, given `contents` (for a server that no
// longer knows a token), as its data URL.
function update_inputs(contents = null) {
  const upload = (id) => (contents ? contents[id] : null);
  return [
    upload('load-data'), upload('load-patterns'),
    field_value('input1'), field_value('input2'), click_count('button_entire_sample'),
    field_value('input3'), field_value('input4'), field_value('input_t'),
    field_value('input5'), field_value('input6'),
    click_count('calculate'), click_count('draw'),
  ];
}

// `tokens` names the areas' files the server holds; `history` is a move in the history, if
// any, and `target` the numbering it goes to, when known; `again` marks the areas whose
// content goes again because the server no longer held its token: another page's file was
// loaded in between, and the answer says so.
function update_extras(tokens, history = null, again = [0, 0], target = null) {
  const token = (id) => (tokens ? tokens[id] : null);
  const extras = {
    tokens: [token('load-data'), token('load-patterns')],
    shown: [shown_chart_set(), held_export_numbering(target)],
    names: UPLOAD_AREAS.map((id) => upload_name(id) ?? null),
    again,
  };
  if (history) extras.history = [history];
  return extras;
}

// The first answer gives the counts the buttons last acted on, from which the page's own
// counts start; the numbering of the last answer tells when a union moved the objects.
let click_counts_started = false;
let last_numbering = null;

// Sends the update and applies its answer. A field committed while it was on its way
// keeps the user's text: the next update, already queued, carries it. While it is on its
// way, the progress of a calculation shows.
export function send_update() {
  return send_update_with(null);
}

// An update that first moves in the history ("undo", "redo", "step N", "gather", "show",
// "restore N"); `target` is the numbering of the step it goes to, when the page knows it.
export function send_history(move, target = null) {
  return send_update_with(move, target);
}

function send_update_with(history, target = null) {
  return enqueue(async () => {
    const sent = commits_now();
    const sent_uploads = uploads_now();
    const watch = watch_progress();
    let answer;
    try {
      answer = await answer_of(async () => {
        // A file too large is refused as it would be inside the update; any other refusal
        // (the gate, a server that takes no files on their own) is the update's to answer,
        // with the files inside it.
        const sent_files = await send_files(sent_uploads);
        if (sent_files.refused?.status === 413) return sent_files.refused;
        let again = [0, 0];
        if (!sent_files.refused) {
          const response = await post('pattern_func', update_inputs(),
            update_extras(sent_files.tokens, history, [0, 0], target));
          if (response.status !== 409) return response;
          again = UPLOAD_AREAS.map((id) => (sent_files.tokens[id] ? 1 : 0));
        }
        forget_tokens();
        const contents = {};
        for (const id of UPLOAD_AREAS) contents[id] = sent_uploads[id] ? await data_url(sent_uploads[id]) : null;
        return post('pattern_func', update_inputs(contents), update_extras(null, history, again));
      }, read_json);
    } finally {
      watch.end();
    }
    if (!answer || !Array.isArray(answer.outputs) || answer.outputs.length !== UPDATE_OUTPUTS.length) return;
    clear_failure();
    UPLOAD_AREAS.forEach((id, k) => {
      if (upload_content(id) === sent_uploads[id] && Array.isArray(answer.tokens)) {
        set_token(id, typeof answer.tokens[k] === 'string' ? answer.tokens[k] : null);
      }
    });
    set_export_numbering(answer.numbering ?? null);
    if (!click_counts_started && Array.isArray(answer.clicks)) {
      start_click_counts(answer.clicks);
      click_counts_started = true;
    }
    if (answer.numbering !== last_numbering) clear_find_result();
    last_numbering = answer.numbering;
    const now = commits_now();
    apply_answer(UPDATE_OUTPUTS
      .map(([id, property], i) => [id, property, answer.outputs[i]])
      .filter(([id]) => now[id] === sent[id]));
    set_quality(answer.quality);
    set_ignored(answer.ignored, sent, now, answer.notes);
    set_charts_out_of_date(answer.charts_out_of_date === true);
    hooks.after_update(answer);
  });
}

// ---- field texts the update left unused -------------------------------------------------------

const NOTED_FIELDS = ['input1', 'input2', 'input3', 'input4', 'input_t'];

// One line just after the failure line: first the notes on the tables (a file that can
// hardly be meant as it reads, a file loaded again over another page's, why the controls
// are gone), then a note per field whose text the server left unused
// (which field, why, what is in force instead); the field is marked invalid until its
// text is used. A field committed while the update was on its way keeps its mark: the
// next update, already queued, judges its new text.
function set_ignored(ignored, sent, now, tables) {
  const notes = (Array.isArray(ignored) ? ignored : [])
    .filter((input) => input && NOTED_FIELDS.includes(input.field) && typeof input.note === 'string');
  const table_notes = (Array.isArray(tables) ? tables : []).filter((note) => typeof note === 'string');
  for (const id of NOTED_FIELDS) {
    if (now[id] !== sent[id]) continue;
    if (notes.some((input) => input.field === id)) element(id).setAttribute('aria-invalid', 'true');
    else element(id).removeAttribute('aria-invalid');
  }
  if (!notes.length && !table_notes.length) {
    element('ignored-inputs')?.remove();
    return;
  }
  const line = added_line({
    id: 'ignored-inputs', role: 'status', 'aria-label': 'Inputs left unused', style: 'color: #8a5a00; margin: 4px 0;',
  }, (block) => {
    const failure = element('failure-message');
    if (failure) failure.after(block);
    else element('wrapper').before(block);
  });
  line.replaceChildren(...[...table_notes, ...notes.map((input) => input.note)].map((text) => {
    const note = document.createElement('div');
    note.textContent = text;
    return note;
  }));
}

// The archive comes as a download of the browser's own, written to disk as it arrives: the
// server answers the request with a link, the download receiver opens it, and the page
// asks how the download ended, to show why one failed (a Stop, say). While the archive
// builds, its progress shows as a calculation's does.
const OUTCOME_INTERVAL_MS = 250;
const ARCHIVE_LINK = /^\/charts\.zip\?ticket=([0-9a-f]{32})$/;

export function send_archive(count) {
  return enqueue(() => while_building_held(async () => {
    const watch = watch_progress('progress', archive_view);
    try {
      const link = await json_answer('func', [count], { extras: { link: [] } });
      const ticket = typeof link?.href === 'string' ? ARCHIVE_LINK.exec(link.href)?.[1] : undefined;
      if (!ticket) return;
      open_download(element('download-charts'), 'charts.zip', link.href);
      await archive_outcome(ticket);
    } finally {
      watch.end();
    }
  }));
}

async function archive_outcome(ticket) {
  for (;;) {
    await new Promise((resolve) => { setTimeout(resolve, OUTCOME_INTERVAL_MS); });
    const outcome = await json_answer('archive_outcome', [ticket]);
    if (!outcome) return;
    if (outcome.done === true) {
      if (typeof outcome.failure === 'string') show_failure(outcome.failure);
      return;
    }
  }
}

// ---- the quality of the division ------------------------------------------------------------

// One line after the pattern list while the answer gives a quality.
function set_quality(text) {
  if (typeof text !== 'string') {
    element('division-quality')?.remove();
    return;
  }
  added_line({ id: 'division-quality', role: 'status', 'aria-label': 'Quality of the division', style: 'margin: 4px 0;' },
    (line) => element('wrapper-list').after(line)).textContent = text;
}
