// "Find object": a field just before the cards, shown while cards are shown. Enter brings
// the card holding the typed label into view, draws it and highlights the object's trace,
// and one line says where the object is; while typing, up to twenty labels that begin
// with the text are offered. Enter looks the label up in the cards' names as they stand,
// with no index to build first: a pass over a million names takes a few milliseconds,
// where a map of them takes a long task of the page and ties up memory for every label.
// The sorted labels for the suggestions are made when the field takes the focus.
import { show_card } from './page_charts.js';
import { added_element, element } from './page_dom.js';

const SUGGESTIONS_MAX = 20;

let cards = [];
let sorted = null;  // every label once, in code-unit order, for the suggestions

export function set_find_cards(list) {
  cards = list;
  sorted = null;
  if (!cards.length) {
    element('find-object-div')?.remove();
    return;
  }
  if (element('find-object-div')) {
    element('find-object-result').textContent = '';
    return;
  }
  const bar = added_element('div', { id: 'find-object-div', role: 'search', 'aria-label': 'Find object', style: 'margin: 6px 0;' });
  const label = added_element('label', { for: 'find-object' }, 'Find object ');
  const field = added_element('input', {
    id: 'find-object', type: 'text', autocomplete: 'off', list: 'find-object-labels', 'aria-describedby': 'find-object-result',
  });
  const options = added_element('datalist', { id: 'find-object-labels' });
  const result = added_element('span', { id: 'find-object-result', role: 'status', style: 'margin-left: 8px;' });
  bar.append(label, field, options, result);
  element('wrapper-charts').before(bar);
  field.addEventListener('focus', labels_sorted);
  field.addEventListener('input', () => suggest(field.value));
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      find(field.value);
    }
  });
}

// Where an object was found is told no more once a union or a new file moved the objects.
export function clear_find_result() {
  const result = element('find-object-result');
  if (result) result.textContent = '';
}

function labels_sorted() {
  if (sorted) return sorted;
  // Sorted with repeats, then each kept once: a third of the time of a set of a million.
  const labels = [];
  for (const card of cards) {
    const members = card.names.length - 1;  // the last trace is the mean
    for (let t = 0; t < members; t += 1) labels.push(card.names[t]);
  }
  labels.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  let kept = 0;
  for (let i = 0; i < labels.length; i += 1) {
    if (kept === 0 || labels[i] !== labels[kept - 1]) labels[kept++] = labels[i];
  }
  labels.length = kept;
  sorted = labels;
  return sorted;
}

// [card, trace, card, trace, ...] of every member trace named `text`, in card order.
function places_of(text) {
  const places = [];
  cards.forEach((card, c) => {
    const names = card.names;
    const members = names.length - 1;
    for (let t = names.indexOf(text); t >= 0 && t < members; t = names.indexOf(text, t + 1)) places.push(c, t);
  });
  return places;
}

function suggest(text) {
  const sorted = labels_sorted();
  const options = element('find-object-labels');
  const found = document.createDocumentFragment();
  if (text) {
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (sorted[mid] < text) lo = mid + 1; else hi = mid;
    }
    for (let i = lo; i < sorted.length && i < lo + SUGGESTIONS_MAX && sorted[i].startsWith(text); i += 1) {
      const option = document.createElement('option');
      option.value = sorted[i];
      found.appendChild(option);
    }
  }
  options.replaceChildren(found);
}

// "P123 is in pattern 7"; for a label several objects share, every pattern that holds one.
function find(text) {
  const result = element('find-object-result');
  const places = places_of(text);
  if (!places.length) {
    result.textContent = `no object ${text} in the charts`;
    return;
  }
  const patterns = [];
  for (let i = 0; i < places.length; i += 2) {
    const title = cards[places[i]].title;
    if (patterns.at(-1) !== title) patterns.push(title);
  }
  const where = patterns.length === 1 ? patterns[0]
    : `${patterns.slice(0, -1).join(', ')} and ${patterns.at(-1)}`;
  result.textContent = `${text} is in ${where}`;
  show_card(places[0], places[1]);
}
