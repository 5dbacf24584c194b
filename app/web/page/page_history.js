// Undo, Redo, the "History" region, "Gather one-object patterns" and the sessions a page may
// bring in: added beside the page's own elements, each sending its move as an update.
import { added_element, added_line, element } from './page_dom.js';
import { token_of, upload_content } from './page_controls.js';
import { json_answer, send_history } from './page_update.js';

// ---- undo and redo --------------------------------------------------------------------------

// The history the last answer showed, and the numbering this page saw in force at each of
// its steps: a move names the numbering of the step it goes to, so that the server leaves
// out the export link the page still holds for it. A step whose line changed is not known;
// a wrong guess only brings the link again.
let shown_history = null;
let step_numberings = [];

function numbering_of_step(step) {
  const numbering = step_numberings[step];
  return Number.isSafeInteger(numbering) ? numbering : null;
}

function note_numbering(history, numbering) {
  const before = shown_history?.lines ?? [];
  step_numberings = history.lines.map((line, step) => (before[step] === line ? step_numberings[step] ?? null : null));
  if (Number.isInteger(history.current)) step_numberings[history.current] = numbering ?? null;
}

function history_button(id, text, move, step = () => null) {
  let button = element(id);
  if (!button) {
    button = added_element('button', { id, type: 'button', style: 'display: none;' }, text);
    button.addEventListener('click', () => send_history(move, numbering_of_step(step())));
  }
  return button;
}

function place_buttons() {
  const undo = history_button('undo', 'Undo', 'undo', () => (shown_history ? shown_history.current - 1 : null));
  const redo = history_button('redo', 'Redo', 'redo', () => (shown_history ? shown_history.current + 1 : null));
  if (!undo.isConnected) element('patternlist-button').after(undo, redo);
  const gather = history_button('gather-singletons', 'Gather one-object patterns', 'gather');
  if (!gather.isConnected) element('union-div').after(gather);
  return { undo, redo, gather };
}

const in_text_field = (target) => target instanceof HTMLElement
  && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));

// Ctrl+Z undoes and Ctrl+Shift+Z redoes while the focus is not in a text field.
function watch_keys() {
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.key.toLowerCase() !== 'z') return;
    if (in_text_field(event.target)) return;
    const button = element(event.shiftKey ? 'redo' : 'undo');
    if (!button || button.style.display === 'none' || button.disabled) return;
    event.preventDefault();
    button.click();
  });
}

// ---- the history region ----------------------------------------------------------------------

function history_region() {
  let region = element('history');
  if (!region) {
    region = added_element('div', { id: 'history', role: 'region', 'aria-label': 'History', style: 'margin: 4px 0;' });
    region.append(added_element('div', {}, 'History'), added_element('ol', { style: 'margin: 2px 0;' }));
    region.addEventListener('click', (event) => take_line(event.target));
    region.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      take_line(event.target);
    });
  }
  // After the pattern list and the quality line that follows it.
  const before = element('division-quality') ?? element('wrapper-list');
  if (before.nextElementSibling !== region) before.after(region);
  return region;
}

function take_line(target) {
  const line = target instanceof Element ? target.closest('li[data-step]') : null;
  if (!line || line.getAttribute('aria-current') === 'step') return;
  send_history(`step ${line.dataset.step}`, numbering_of_step(Number(line.dataset.step)));
}

function show_lines(region, history) {
  const list = region.querySelector('ol');
  list.replaceChildren(...history.lines.map((text, step) => {
    const line = added_element('li', { tabindex: '0', 'data-step': String(step), style: 'cursor: pointer;' }, text);
    if (step === history.current) {
      line.setAttribute('aria-current', 'step');
      line.style.fontWeight = '700';
    }
    return line;
  }));
}

function set_note(text) {
  if (typeof text !== 'string') {
    element('history-note')?.remove();
    return;
  }
  added_line({ id: 'history-note', role: 'status', 'aria-label': 'History note', style: 'margin: 4px 0;' },
    (line) => element('wrapper').before(line)).textContent = text;
}

// After every update: the buttons, the region and the note as the answer has them.
export function show_history(answer) {
  const history = answer && typeof answer.history === 'object' ? answer.history : null;
  const valid = history && Array.isArray(history.lines) && history.lines.every((line) => typeof line === 'string');
  const { undo, redo, gather } = place_buttons();
  undo.style.display = valid ? 'inline-block' : 'none';
  redo.style.display = valid ? 'inline-block' : 'none';
  undo.disabled = !(valid && history.undo === true);
  redo.disabled = !(valid && history.redo === true);
  gather.style.display = valid && history.one_object_patterns >= 2 ? 'inline-block' : 'none';
  set_note(answer?.history_note);
  if (valid) note_numbering(history, answer.numbering);
  else step_numberings = [];
  shown_history = valid ? history : null;
  if (!valid) {
    element('history')?.remove();
    return;
  }
  show_lines(history_region(), history);
  element('sessions')?.remove();  // the page shows a table now
}

// ---- sessions to bring in ----------------------------------------------------------------------

// Once the gate opens, a page that shows no table offers the work in force, or else the
// latest sessions kept on disk, one button each; and says once what went wrong with the store.
export async function offer_sessions() {
  const offers = await json_answer('sessions', []);
  if (!offers || typeof offers !== 'object') return;
  if (typeof offers.note === 'string') {
    added_line({ id: 'store-note', role: 'status', 'aria-label': 'Session store', style: 'color: #8a5a00; margin: 4px 0;' },
      (line) => element('load-patterns').after(line)).textContent = offers.note;
  }
  if (token_of('load-data') || upload_content('load-data') || element('history')) return;
  const buttons = [];
  if (typeof offers.current === 'string') {
    buttons.push(session_button(`Show the current work: ${offers.current}`, 'show', 'show-current-work'));
  } else if (Array.isArray(offers.sessions)) {
    for (const session of offers.sessions) {
      if (!session || !Number.isSafeInteger(session.id) || typeof session.label !== 'string') continue;
      buttons.push(session_button(session.label, `restore ${session.id}`));
    }
  }
  element('sessions')?.remove();
  if (!buttons.length) return;
  const region = added_element('div', { id: 'sessions', role: 'region', 'aria-label': 'Sessions', style: 'margin: 4px 0;' });
  region.append(...buttons);
  element('load-patterns').after(region);
}

function session_button(text, move, id = null) {
  const button = added_element('button', { type: 'button', class: 'session-button', style: 'display: block; margin: 2px 0;' }, text);
  if (id) button.id = id;
  button.addEventListener('click', () => send_history(move));
  return button;
}

export function watch_history() {
  watch_keys();
}
