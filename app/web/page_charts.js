// The chart cards in wrapper-charts: one card of class "card" per pattern number, in
// order, each holding its title as text. A card's chart is drawn only while the card is
// within about a screen of the view and released when it is far away, so the page holds a
// bounded number of charts whatever the number of cards; a card keeps its height drawn or
// not, so scrolling never jumps. Cards are built in slices that leave the page free to
// answer between them.
import { count_text, create_plot } from './page_plot.js';
import { post } from './page_update.js';
import { set_find_cards } from './page_find.js';
import { set_means } from './page_means.js';

const element = (id) => document.getElementById(id);

const CARD_HEIGHT = 360;       // px, title and chart
const TITLE_HEIGHT = 24;       // px
const DRAWN_MAX = 24;          // charts held at once
const BUILD_SLICE_MS = 8;      // cards are built for at most this long between yields
const MEMBER_COLOUR = 'LightSkyBlue';  // what a card without colours draws in
const MEAN_COLOUR = 'MediumPurple';

// Every update answer carries the number of the stored set of cards, and the cards
// themselves unless the page shows that set already ({id} alone); a set already on show
// is not drawn again.
let shown_set = null;
let cards = [];            // the cards of the set on show, see read_card
let blocks = [];           // their blocks in wrapper-charts
let built = 0;             // how many blocks exist yet
let generation = 0;        // a newer set stops the building of an older one
const drawn = new Map();   // card index -> plot
const wanted = new Set();  // cards near the view, to be drawn
let observer = null;
let draw_scheduled = false;
let values_loaded = false;  // the values of the set on show have come

// The number of the set of cards on show, null before the first.
export const shown_chart_set = () => shown_set;

// A card as the answer carries it: its title, the indicator names, the trace names and the
// colours as runs [colour, count]. Its values come apart (load_values), as raw doubles.
function read_card(card, number) {
  const categories = Array.isArray(card.categories) ? card.categories.map(String) : [];
  const names = Array.isArray(card.names) ? card.names.map(String) : [];
  const colours = [];
  const colour_of = new Uint16Array(names.length);
  let t = 0;
  for (const run of Array.isArray(card.colours) ? card.colours : []) {
    const colour = String(run[0]);
    let index = colours.indexOf(colour);
    if (index < 0) index = colours.push(colour) - 1;
    for (let k = 0; k < Number(run[1]) && t < names.length; k += 1) colour_of[t++] = index;
  }
  if (!colours.length) colours.push(MEMBER_COLOUR);
  return { number, title: String(card.title ?? ''), categories, names, colours, colour_of, y: null };
}

// The values of every card of set `id`, card after card and trace after trace, as
// little-endian doubles: typed arrays straight from the bytes, nothing to parse.
async function load_values(id, run) {
  let bytes;
  try {
    const response = await post('chart_values', [id]);
    if (!response.ok) return;
    bytes = await response.arrayBuffer();
  } catch (failure) {
    return;
  }
  if (run !== generation) return;
  const all = new Float64Array(bytes);
  let at = 0;
  for (const card of cards) {
    const count = card.names.length * card.categories.length;
    if (at + count > all.length) return;
    card.y = all.subarray(at, at + count);
    at += count;
  }
  values_loaded = true;
  drawn_width = document.documentElement.clientWidth;
  schedule_drawing();
  // The means chart in a task of its own, after the first card.
  setTimeout(() => { if (run === generation) set_means(cards); }, 0);
}

// The mean is the last trace of a card; the traces before it are the members.
export const member_count = (card) => Math.max(0, card.names.length - 1);

export function mean_of(card) {
  const m = card.categories.length;
  const at = (card.names.length - 1) * m;
  return card.y && at >= 0 ? card.y.slice(at, at + m) : new Float64Array(m).fill(NaN);
}

// "pattern 3: 1 000 objects, mean from 0.21 to 0.84"
function chart_label(card) {
  const mean = mean_of(card).filter((value) => value === value);
  let text = `${card.title}: ${count_text(member_count(card), 'object', 'objects')}`;
  if (mean.length) {
    text += `, mean from ${Math.min(...mean).toFixed(2)} to ${Math.max(...mean).toFixed(2)}`;
  }
  return text;
}

// ---- drawing near the view ------------------------------------------------------------------

function draw_card(index) {
  if (drawn.has(index) || !blocks[index] || !values_loaded) return drawn.get(index);
  const card = cards[index];
  const body = blocks[index].lastChild;
  const plot = create_plot(body, {
    categories: card.categories,
    names: card.names,
    y: card.y,
    colours: card.colours,
    colour_of: card.colour_of,
    line_widths: card.colours.map((colour) => (colour === MEAN_COLOUR ? 2 : 1)),
    label: chart_label(card),
    first: card.names.length - 1,
    count: count_text(member_count(card), 'object', 'objects'),
    list_label: `objects of ${card.title}`,
  });
  drawn.set(index, plot);
  return plot;
}

function release_card(index) {
  const plot = drawn.get(index);
  if (!plot) return;
  plot.destroy();
  drawn.delete(index);
}

// Draws the wanted cards one per frame, the one nearest the middle of the view first (the
// cards' places follow from their fixed height: one layout read per frame). Beyond the
// bound, the cards out of view are released first.
function schedule_drawing() {
  if (draw_scheduled) return;
  draw_scheduled = true;
  requestAnimationFrame(() => {
    draw_scheduled = false;
    if (!values_loaded || !wanted.size) return;
    const middle = window.innerHeight / 2 - element('wrapper-charts').getBoundingClientRect().top;
    let next = -1;
    let nearest = Infinity;
    for (const index of wanted) {
      if (drawn.has(index) || !blocks[index]) continue;
      const distance = Math.abs((index + 0.5) * CARD_HEIGHT - middle);
      if (distance < nearest) {
        nearest = distance;
        next = index;
      }
    }
    if (next < 0) return;
    draw_card(next);
    if (drawn.size > DRAWN_MAX) {
      for (const index of drawn.keys()) {
        if (drawn.size <= DRAWN_MAX) break;
        if (!wanted.has(index)) release_card(index);
      }
    }
    schedule_drawing();
  });
}

// A plot takes its holder's size when drawn: a change of the page's width draws the charts
// again.
let drawn_width = 0;
let resize_timer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resize_timer);
  resize_timer = setTimeout(() => {
    const width = document.documentElement.clientWidth;
    if (width === drawn_width || !values_loaded) return;
    drawn_width = width;
    for (const index of [...drawn.keys()]) release_card(index);
    set_means(cards);
    schedule_drawing();
  }, 150);
});

function observe(block) {
  if (!observer) {
    observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const index = Number(entry.target.dataset.card);
        if (entry.isIntersecting) wanted.add(index);
        else {
          wanted.delete(index);
          release_card(index);
        }
      }
      schedule_drawing();
    }, { rootMargin: '100% 0px 100% 0px' });
  }
  observer.observe(block);
}

// ---- the cards ---------------------------------------------------------------------------------

function card_block(card, index) {
  const block = document.createElement('div');
  block.className = 'card';
  block.dataset.card = String(index);
  block.style.height = `${CARD_HEIGHT}px`;
  block.style.boxSizing = 'border-box';
  block.style.padding = '4px 0';
  const title = document.createElement('div');
  title.setAttribute('role', 'heading');
  title.setAttribute('aria-level', '3');
  title.style.cssText = `height: ${TITLE_HEIGHT}px; line-height: ${TITLE_HEIGHT}px; text-align: center; font-weight: bold;`;
  title.textContent = card.title;
  const body = document.createElement('div');
  body.style.height = `${CARD_HEIGHT - TITLE_HEIGHT - 8}px`;
  block.append(title, body);
  return block;
}

const next_task = () => new Promise((resolve) => setTimeout(resolve, 0));

// Appends the next cards, up to card `last` or for about BUILD_SLICE_MS.
function build_slice(block, last = Infinity) {
  const started = performance.now();
  const slice = document.createDocumentFragment();
  const first = built;
  const more = last === Infinity ? () => performance.now() - started < BUILD_SLICE_MS : () => built <= last;
  while (built < cards.length && more()) {
    const child = card_block(cards[built], built);
    blocks.push(child);
    slice.appendChild(child);
    built += 1;
  }
  block.appendChild(slice);
  for (let i = first; i < built; i += 1) observe(blocks[i]);
}

async function build_cards(block, run) {
  while (built < cards.length) {
    build_slice(block);
    if (built < cards.length) await next_task();
    if (run !== generation) return;
  }
}

function clear_cards(block) {
  for (const index of [...drawn.keys()]) release_card(index);
  if (observer) observer.disconnect();
  observer = null;
  wanted.clear();
  values_loaded = false;
  cards = [];
  blocks = [];
  built = 0;
  block.replaceChildren();
}

export function set_charts(block, charts) {
  const id = charts && charts.id !== undefined ? charts.id : null;
  if (id !== null && id === shown_set && !(charts && 'cards' in charts)) return;
  const list = charts && Array.isArray(charts.cards) ? charts.cards : [];
  if (id !== null && id === shown_set && cards.length === list.length) return;
  generation += 1;
  clear_cards(block);
  shown_set = id;
  cards = list.map((card, number) => read_card(card, number));
  set_means([]);
  set_find_cards(cards);
  build_cards(block, generation);
  if (cards.length && id !== null) load_values(id, generation);
}

// Brings card `index` into view, draws it at once and highlights its trace `trace`.
export function show_card(index, trace = -1) {
  if (index >= built && index < cards.length) build_slice(element('wrapper-charts'), index);
  const block = blocks[index];
  if (!block) return null;
  block.scrollIntoView({ block: 'start' });
  wanted.add(index);
  const plot = draw_card(index);
  if (!plot) return null;  // drawn once the values have come
  if (trace >= 0) {
    plot.reveal(trace);
    plot.highlight(trace);
  }
  return plot;
}

// One line above the cards while they show the patterns of a numbering changed since.
const OUT_OF_DATE = 'These charts show the patterns before the last change; click "Draw interactive charts" to draw them again.';

export function set_charts_out_of_date(out_of_date) {
  let line = element('charts-out-of-date');
  if (!out_of_date || !cards.length) {
    line?.remove();
    return;
  }
  if (!line) {
    line = document.createElement('div');
    line.id = 'charts-out-of-date';
    line.setAttribute('role', 'status');
    line.style.cssText = 'margin: 6px 0; padding: 4px 8px; background: #fff4d6; border-left: 4px solid #e0a800;';
    (element('find-object-div') ?? element('wrapper-charts')).before(line);
  }
  line.textContent = OUT_OF_DATE;
}
