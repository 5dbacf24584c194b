// Requests to the server: a reaction sent and its answer read, the queue that sends updates
// and archive builds one at a time, and the failure line that says why a request failed.
import { added_line, element } from './page_dom.js';

// A body as large as an upload goes as a Blob: handed over as a text of tens of MB, it held
// the page's thread for seconds in Chromium (7.5 s for 66 MB), as a Blob for a fraction.
const LARGE_BODY = 1 << 20;

export function post(name, inputs, extras = {}) {
  const text = JSON.stringify({ inputs, ...extras });
  return fetch('/reaction/' + name, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: text.length > LARGE_BODY ? new Blob([text], { type: 'application/json' }) : text,
    credentials: 'same-origin',
  });
}

// Sends a request (`send` may send it again, as the update does) and reads its answer with
// `read`; a refused or failed request shows why in the failure line (while `current()`
// says it still matters) and gives null.
export async function answer_of(send, read, current = () => true) {
  try {
    const response = await send();
    if (!response.ok) {
      if (current()) show_failure(await failure_text(response));
      return null;
    }
    return await read(response);
  } catch (failure) {
    if (current()) show_failure(UNREACHABLE);
    return null;
  }
}

export const read_json = (response) => response.json();

// Updates and archive builds go out one at a time, in the order the user acted, each
// carrying the values of the moment it is sent (so after the answers before it).
let queue = Promise.resolve();
export function enqueue(task) {
  queue = queue.then(task).catch(() => {});
  return queue;
}

// ---- why an action failed ----------------------------------------------------------------

// One line just above the status area: the last failure's message, as text. The next
// failure replaces it, the next successful update removes it.
const FAILURE_TEXT_MAX = 500;
export const UNREACHABLE = 'the server cannot be reached';

export async function failure_text(response) {
  let text = '';
  try {
    text = (await response.text()).trim();
  } catch (failure) {
    text = '';
  }
  if (!text) text = `the request failed (HTTP ${response.status})`;
  return text.length > FAILURE_TEXT_MAX ? text.slice(0, FAILURE_TEXT_MAX) + '…' : text;
}

export function show_failure(text) {
  added_line({ id: 'failure-message', role: 'alert', style: 'color: #b00020; margin: 4px 0;' },
    (line) => (element('ignored-inputs') ?? element('wrapper')).before(line)).textContent = text;
}

export const clear_failure = () => element('failure-message')?.remove();
