// The controls the page watches: the values of the fields and choice lists, the contents of
// the upload areas with the server's tokens for them, and the click counts of the buttons.
// A change the user makes sends its reaction through the senders watch_controls is given;
// the other modules read these values through the functions below.
import { element } from './page_dom.js';

const TEXT_FIELDS = ['password-input', 'input1', 'input2', 'input3', 'input4', 'input_t'];
const CHOICE_LISTS = ['input5', 'input6'];
export const UPLOAD_AREAS = ['load-data', 'load-patterns'];

// The watched values: a field's value (null until it first holds one), a choice, an
// upload area's file (null before its first one), a button's clicks since load.
const values = {};
// How often the user has committed each field; an answer to a request sent before the
// latest commit must not write over what the user gave the field since.
const commits = {};
const uploads = { 'load-data': null, 'load-patterns': null };
// The server's name for an area's content once it holds it: sent instead of the content.
const tokens = { 'load-data': null, 'load-patterns': null };
// The name of the file each area holds, which the notes on it and the history use.
const names = { 'load-data': null, 'load-patterns': null };
const clicks = {
  button_entire_sample: 0, calculate: 0, draw: 0, 'patternlist-button': 0, 'draw-save': 0,
};

export const field_value = (id) => values[id];
export const click_count = (id) => clicks[id];
export const commits_now = () => ({ ...commits });
export const commit_count = (id) => commits[id];
export const uploads_now = () => ({ ...uploads });
export const upload_content = (id) => uploads[id];
export const token_of = (id) => tokens[id];
export const upload_name = (id) => names[id];
export function set_token(id, token) { tokens[id] = token; }
export function forget_tokens() { for (const id of UPLOAD_AREAS) tokens[id] = null; }

// A value written by an answer is the field's value: it sends nothing.
export function set_field_value(id, text) {
  values[id] = text;
}

// A page starts its click counts from the counts the workspace's buttons last acted on
// (button_entire_sample, calculate, draw), so that its first click acts as it looks.
export function start_click_counts(counts) {
  ['button_entire_sample', 'calculate', 'draw'].forEach((id, k) => {
    const count = counts[k];
    if (Number.isSafeInteger(count) && count > clicks[id]) clicks[id] = count;
  });
}

// As if the user had typed `text` into the field and pressed Enter: false when it is the
// field's value already.
export function commit_field(id, text) {
  if (text === (values[id] ?? '')) return false;
  element(id).value = text;
  values[id] = text;
  commits[id] = (commits[id] ?? 0) + 1;
  return true;
}

// A field's text becomes its value on Enter or when the field loses focus; a value that
// differs from the one before sends.
function watch_field(id, send) {
  const field = element(id);
  const commit = () => {
    const text = field.value;
    if (text === (values[id] ?? '')) return;
    values[id] = text;
    commits[id] = (commits[id] ?? 0) + 1;
    send();
  };
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) commit();
  });
  field.addEventListener('change', commit);
  field.addEventListener('blur', commit);
}

function watch_choice(id, send) {
  const list = element(id);
  list.addEventListener('change', () => {
    if (list.value === values[id]) return;
    values[id] = list.value;
    send();
  });
}

// `after_keyboard`, when given, runs once the reaction to a click made with the keyboard
// (Enter or Space on the button, a click without a pointer) has been answered.
function watch_button(id, send, after_keyboard = null) {
  element(id).addEventListener('click', (event) => {
    clicks[id] += 1;
    const answered = send(clicks[id]);
    if (after_keyboard && event.detail === 0) Promise.resolve(answered).then(after_keyboard);
  });
}

// An upload area opens the file chooser on a click, or on Enter or Space while it has the
// focus, and takes a dropped file; the file is its new content, which sends. The file is
// not read here: it goes to the server as it is, and is read as a data URL only when a
// server that lost it needs it inside an update. The area says what it is: a button
// named by its text.
function watch_upload(id, send) {
  const area = element(id);
  const chooser = area.querySelector('input[type="file"]');
  area.setAttribute('tabindex', '0');
  area.setAttribute('role', 'button');
  area.setAttribute('aria-label', area.textContent.trim());
  area.addEventListener('keydown', (event) => {
    if (event.target !== area || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();  // Space would scroll the page
    chooser.click();
  });
  const take = (file) => {
    if (!file) return;
    uploads[id] = file;
    names[id] = typeof file.name === 'string' ? file.name.slice(0, 255) : null;
    tokens[id] = null;
    send();
  };
  area.addEventListener('click', (event) => {
    if (event.target !== chooser) chooser.click();
  });
  chooser.addEventListener('change', () => {
    take(chooser.files[0]);
    chooser.value = '';  // choosing the same file again is a new choice
  });
  area.addEventListener('dragover', (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  area.addEventListener('drop', (event) => {
    event.preventDefault();
    take(event.dataTransfer.files[0]);
  });
}

// Brings the controls to their initial values and starts watching them. `send` holds the
// senders of the reactions: gate (the password), update (every other field, choice, upload
// and button), toggle (the pattern list's button, given its click count) and archive
// ("Download charts as zip", given its click count).
export function watch_controls(send) {
  // A file dropped beside the areas must not make the browser leave the page.
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => event.preventDefault());

  // Every load starts from the page's own initial values, whatever the browser remembers
  // of the fields from before a reload.
  for (const id of TEXT_FIELDS) {
    const field = element(id);
    field.value = field.defaultValue;
    values[id] = field.hasAttribute('value') ? field.defaultValue : null;
  }
  for (const id of CHOICE_LISTS) {
    const list = element(id);
    for (const option of list.options) option.selected = option.defaultSelected;
    values[id] = list.value;
  }

  watch_field('password-input', send.gate);
  for (const id of ['input1', 'input2', 'input3', 'input4', 'input_t']) watch_field(id, send.update);
  for (const id of CHOICE_LISTS) watch_choice(id, send.update);
  for (const id of UPLOAD_AREAS) watch_upload(id, send.update);
  for (const id of ['button_entire_sample', 'draw']) watch_button(id, send.update);
  // The end of a calculation started from the keyboard gives the focus back to the button.
  watch_button('calculate', send.update, () => element('calculate').focus());
  watch_button('patternlist-button', send.toggle);
  watch_button('draw-save', send.archive);
}
