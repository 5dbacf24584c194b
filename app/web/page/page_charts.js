// The chart cards in wrapper-charts: one card of class "card" per pattern number, in
// order, each holding its title as text. A card's chart is drawn only while the card is
// within about a screen of the view and released when it is far away, so the page holds a
// bounded number of charts whatever the number of cards; a card keeps its height drawn or
// not, so scrolling never jumps, and where a card lies follows from that height alone.
// Cards are built in slices, each a task of its own, that leave the page free to answer
// and to draw between them: a set is built to its end in a number of tasks that follows from
// its size alone, whatever the page's frames, its free time or the values do meanwhile.
// A card shown far ahead of the builder (show_card) is built at once after a spacer that
// holds the place of the cards before it, which the builder then puts in its place.
// What comes with the cards ("Find object", the pattern means) lives above this module and
// follows them through its hooks (hook_charts), which page.js sets.
import { MEAN_COLOUR, MEMBER_COLOUR, mean_of, member_count, read_card } from './page_cards.js';
import { added_line, element } from './page_dom.js';
import { count_text, create_plot, fetch_chart_values, next_task, prepare_plots } from './page_plot.js';

const CARD_HEIGHT = 360;       // px, title and chart
const TITLE_HEIGHT = 24;       // px
const PLOT_HEIGHT = CARD_HEIGHT - TITLE_HEIGHT - 8;  // px, the chart's holder
const DRAWN_MAX = 24;          // charts held at once
const NEAR = 1;                // screens around the view whose cards are drawn
const FAR = 2;                 // screens around the view beyond which a chart is released
const BUILD_SLICE = 100;       // cards built a task at the least: about 4 ms of the page's
                               // time, made and laid out (about 0.035 ms a card)
const BUILD_SLICE_MAX = 1000;  // and at the most: each slice's layout also walks every card
                               // built before it (about 0.8 us a card), so that a set of
                               // 50 000 cards built 100 at a time spends some 20 s in those
                               // walks; slices of a twentieth of the cards built keep the
                               // walks near the cost of making the cards, and their tasks
                               // under about 80 ms at 50 000 cards
const DRAW_SLICE_MS = 8;       // charts are drawn for about this long a frame

// Every update answer carries the number of the stored set of cards, and the cards
// themselves unless the page shows that set already ({id} alone); a set already on show
// is not drawn again.
let shown_set = null;
let cards = [];            // the cards of the set on show, see page_cards.js
let blocks = [];           // their blocks in wrapper-charts
let built = 0;             // how many blocks exist yet, from the first on
let gap = null;            // a card shown ahead of the builder: { spacer, end }, the spacer
                           // holding the place of the cards from `built` to `end` - 1
let generation = 0;        // a newer set stops the building of an older one
const drawn = new Map();   // card index -> plot
const spare = [];          // released plots, to be shown again with other cards' traces
const SPARE_MAX = 12;
const PLOTS_READY = 16;    // plots made ahead in free time, drawn and spare together: about
                           // as many as paging through the cards holds at once, so that
                           // scrolling shows plots made already instead of making new ones
const MAKE_PLOT_MS = 10;   // free time before the next frame that a plot is made in: making
                           // one (its chart above all) takes 15 to 25 ms, which delays a
                           // frame but keeps it well under 50 ms
let draw_scheduled = false;
let plot_width = 0;        // the width of wrapper-charts at the last frame
let values_loaded = false;  // every value of the set on show has come
let values_ready = 0;      // the cards of the set on show whose values have come, from the first
let near_pending = false;  // the hook near_cards_drawn waits for the cards near the view

// What the modules above follow the cards by, each given the cards on show:
// cards_arrived when a new set of cards comes (its values not yet loaded), near_cards_drawn
// once the cards near the view are drawn after their values came, width_changed when a
// change of the page's width has the charts drawn again.
const hooks = { cards_arrived: () => {}, near_cards_drawn: () => {}, width_changed: () => {} };

export function hook_charts(given) {
  Object.assign(hooks, given);
}

// The number of the set of cards on show, null before the first.
export const shown_chart_set = () => shown_set;

// The values of every card of set `id`, card after card and trace after trace, as
// little-endian doubles: typed arrays straight from the bytes, nothing to parse. The bytes
// are read as they arrive; each card takes its values as soon as they are all in, and the
// cards near the view are drawn then, while the values of the others are still on their
// way. They are asked for once the plots' worker runs (`worker_ready`).
async function load_values(id, run, worker_ready) {
  await worker_ready;
  if (run !== generation) return;
  const ends = [];
  let total = 0;
  for (const card of cards) {
    total += card.names.length * card.categories.length;
    ends.push(total);
  }
  const all = new Float64Array(total);
  const bytes = new Uint8Array(all.buffer);
  let received = 0;
  const take = (chunk) => {
    if (run !== generation) return false;
    if (received + chunk.length > bytes.length) return false;
    bytes.set(chunk, received);
    received += chunk.length;
    const whole = Math.floor(received / 8);
    const before = values_ready;
    while (values_ready < cards.length && ends[values_ready] <= whole) {
      const card = cards[values_ready];
      card.y = all.subarray(ends[values_ready] - card.names.length * card.categories.length, ends[values_ready]);
      values_ready += 1;
    }
    if (values_ready > before) {
      if (!before) drawn_width = document.documentElement.clientWidth;
      schedule_drawing();
    }
    return true;
  };
  const complete = await fetch_chart_values(id, take);
  if (run !== generation || !complete || received !== bytes.length) return;
  values_loaded = true;
  near_pending = true;
  schedule_drawing();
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
  if (drawn.has(index) || !blocks[index] || !cards[index].y) return drawn.get(index);
  const card = cards[index];
  const block = blocks[index];
  const body = block.appendChild(holder_model.cloneNode());
  const settings = {
    categories: card.categories,
    names: card.names,
    y: card.y,
    colours: card.colours,
    colour_of: card.colour_of,
    line_widths: card.colours.map((colour) => (colour === MEAN_COLOUR ? 2 : 1)),
    // A card of more than one member may shade its members by density; the card keeps the
    // choice while its plot goes to other cards and comes back.
    shade: member_count(card) > 1 ? card.colours.indexOf(MEMBER_COLOUR) : -1,
    shaded: card.shaded === true,
    on_shade: (on) => { card.shaded = on; },
    label: chart_label(card),
    first: card.names.length - 1,
    count: count_text(member_count(card), 'object', 'objects'),
    list_label: `objects of ${card.title}`,
    width: plot_width || undefined,
    height: PLOT_HEIGHT,
  };
  let plot = spare.pop();
  while (plot && plot.holder_width !== plot_width) {
    plot.destroy();
    plot = spare.pop();
  }
  if (plot) plot.show(body, settings);
  else plot = create_plot(body, settings);
  drawn.set(index, plot);
  return plot;
}

function release_card(index) {
  const plot = drawn.get(index);
  if (!plot) return;
  drawn.delete(index);
  if (spare.length < SPARE_MAX) {
    plot.release();
    spare.push(plot);
  } else plot.destroy();
  blocks[index]?.lastChild.remove();
}

// Once a frame while there is work: see draw_near_cards.
function schedule_drawing() {
  if (draw_scheduled) return;
  draw_scheduled = true;
  requestAnimationFrame(() => {
    draw_scheduled = false;
    if (!draw_near_cards()) schedule_drawing();
  });
}

// Releases the charts more than FAR screens away (and beyond the bound, the farthest), then
// draws the cards within NEAR screens of the view whose values have come, those in the view
// first from its top down, then the others nearest its middle first, for about
// DRAW_SLICE_MS (at least one card): false while such cards are left to draw.
function draw_near_cards() {
  if (!built || !values_ready) return true;
  const started = performance.now();
  const box = element('wrapper-charts').getBoundingClientRect();
  const view = window.innerHeight;
  const middle = view / 2 - box.top;
  const away = (index) => Math.abs((index + 0.5) * CARD_HEIGHT - middle);
  const top = -box.top;
  const in_view = (index) => (index + 1) * CARD_HEIGHT > top && index * CARD_HEIGHT < top + view;
  const before = (a, b) => (in_view(a) !== in_view(b) ? in_view(a) : in_view(a) ? a < b : away(a) < away(b));
  const first = Math.max(0, Math.floor((middle - (NEAR + 0.5) * view) / CARD_HEIGHT));
  const last = Math.min(cards.length - 1, Math.floor((middle + (NEAR + 0.5) * view) / CARD_HEIGHT));
  plot_width = box.width;
  for (const index of [...drawn.keys()]) {
    if (away(index) > (FAR + 0.5) * view + CARD_HEIGHT) release_card(index);
  }
  for (;;) {
    let next = -1;
    for (let index = first; index <= last; index += 1) {
      if (blocks[index] && !drawn.has(index) && cards[index].y && (next < 0 || before(index, next))) next = index;
    }
    if (next < 0) {
      tell_near_cards_drawn();
      make_plots_ahead();
      return true;
    }
    draw_card(next);
    while (drawn.size > DRAWN_MAX) {
      let farthest = next;
      for (const index of drawn.keys()) if (away(index) > away(farthest)) farthest = index;
      if (farthest === next) break;
      release_card(farthest);
    }
    if (performance.now() - started > DRAW_SLICE_MS) return false;
  }
}

// Plots are made ahead in the page's free time, one at a time, for the cards still to come
// into view: making one (its chart and canvases) takes longer than a frame has to spare while
// scrolling, showing a spare one a fraction of a millisecond. They are made for the set on
// show, blank, at the width of the cards.
let making_plots = false;

function make_plots_ahead() {
  if (making_plots) return;
  making_plots = true;
  const run = generation;
  const next = () => requestIdleCallback((deadline) => {
    if (run !== generation || !values_loaded || !cards.length ||
        drawn.size + spare.length >= Math.min(PLOTS_READY, cards.length) || spare.length >= SPARE_MAX) {
      making_plots = false;
      return;
    }
    if (deadline.timeRemaining() >= MAKE_PLOT_MS) {
      const plot = create_plot(holder_model.cloneNode(), {
        categories: cards[0].categories,
        names: [],
        y: new Float64Array(0),
        colours: [MEMBER_COLOUR],
        colour_of: new Uint16Array(0),
        label: '',
        first: -1,
        count: '',
        list_label: '',
        width: plot_width || undefined,
        height: PLOT_HEIGHT,
      });
      plot.release();
      spare.push(plot);
    }
    next();
  }, { timeout: 1000 });
  next();
}

// The cards near the view are drawn: the first time for a set of values, the modules above
// hear of it (the "pattern means" chart is drawn then).
function tell_near_cards_drawn() {
  if (!near_pending) return;
  near_pending = false;
  hooks.near_cards_drawn(cards);
}

window.addEventListener('scroll', schedule_drawing, { passive: true });

// The plots' worker is started in the page's first free time, so that a first set of cards
// asks for its values at once rather than after the worker's scripts have come.
requestIdleCallback(() => { prepare_plots(); }, { timeout: 2000 });

// A plot takes its holder's size when drawn: a change of the page's width draws the charts
// again.
let drawn_width = 0;
let resize_timer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resize_timer);
  resize_timer = setTimeout(() => {
    const width = document.documentElement.clientWidth;
    if (width === drawn_width || !values_ready) return;
    drawn_width = width;
    for (const index of [...drawn.keys()]) release_card(index);
    hooks.width_changed(cards);
    schedule_drawing();
  }, 150);
});

// ---- the cards ---------------------------------------------------------------------------------

// The block of the cards is laid out apart from the rest of the page (layout containment,
// set by a style sheet of the page's own, so that the block's element stays as written): a
// progress report or a status written above it then costs each frame no walk through tens
// of thousands of cards (some 30 ms a frame at 50 000 cards), only what changed.
const cards_sheet = new CSSStyleSheet();
cards_sheet.replaceSync('.wrapper-charts { contain: layout; }');
document.adoptedStyleSheets = [...document.adoptedStyleSheets, cards_sheet];

// Every card is a copy of one made here, its look in its own inline styles: copying shares
// the parsed styles, so ten thousand cards cost little to style. Nothing inside a card
// changes the layout outside it (contain), so that drawing or releasing a chart lays out
// that card alone. An undrawn card is only its block and its title, in plain text the
// browser's Find finds: no more elements, and nothing else that the browser must walk
// through at every frame, hit test or scroll (a title hidden until found, for one, is a
// layer of its own); the holder of its chart comes with the chart and goes with it.
const card_model = (() => {
  const block = document.createElement('div');
  block.className = 'card';
  block.style.cssText = `height: ${CARD_HEIGHT}px; box-sizing: border-box; padding: 4px 0; contain: size layout style;`;
  const title = document.createElement('div');
  title.setAttribute('role', 'heading');
  title.setAttribute('aria-level', '3');
  title.style.cssText = `height: ${TITLE_HEIGHT}px; line-height: ${TITLE_HEIGHT}px; text-align: center; font-weight: bold;`;
  block.append(title);
  return block;
})();

const holder_model = (() => {
  const holder = document.createElement('div');
  holder.style.cssText = `height: ${PLOT_HEIGHT}px;`;
  return holder;
})();

function card_block(card) {
  const block = card_model.cloneNode(true);
  block.firstChild.textContent = card.title;
  return block;
}

// Appends the next cards, up to card `last`: in the place of the spacer while a card is
// shown ahead, which shrinks by their height and goes once they reach that card.
function build_slice(block, last) {
  const slice = document.createDocumentFragment();
  while (built < cards.length && built <= last) {
    if (gap && built === gap.end) {
      gap.spacer.before(slice);
      gap.spacer.remove();
      gap = null;
      built += 1;
      continue;
    }
    const child = card_block(cards[built]);
    blocks[built] = child;
    slice.appendChild(child);
    built += 1;
  }
  if (gap) {
    gap.spacer.before(slice);
    gap.spacer.style.height = `${(gap.end - built) * CARD_HEIGHT}px`;
  } else block.appendChild(slice);
  schedule_drawing();
}

// Card `index`, far past the cards built, alone after a spacer of the height of the cards
// before it: where it lies is where it will lie once they are built, and showing it lays out
// none of them.
function build_ahead(block, index) {
  const spacer = document.createElement('div');
  spacer.className = 'cards-to-come';
  spacer.setAttribute('aria-hidden', 'true');
  spacer.style.cssText = `height: ${(index - built) * CARD_HEIGHT}px; contain: strict;`;
  const child = card_block(cards[index]);
  blocks[index] = child;
  block.append(spacer, child);
  gap = { spacer, end: index };
  schedule_drawing();
}

// While the chart archive downloads, the cards past those built wait: the archive has the
// cores (building 50 000 cards takes about 8 s of the browser's CPU time, which the
// download would otherwise share), and they follow once it is over. The cards near the view
// are drawn as before, and a card shown ahead is built all the same.
let holds = 0;
let hold_over = Promise.resolve();
let end_hold = () => {};

export async function while_building_held(task) {
  holds += 1;
  if (holds === 1) hold_over = new Promise((resolve) => { end_hold = resolve; });
  try {
    return await task();
  } finally {
    holds -= 1;
    if (holds === 0) end_hold();
  }
}

// First the cards that fill the view and the screen below it, at once; the rest follow a
// slice a task. Once the values have come, the charts near the view come first: until they
// are drawn, the builder's tasks draw them (as the frames do, which may come late or not at
// all) instead of building.
async function build_cards(block, run) {
  build_slice(block, Math.ceil((2 * window.innerHeight) / CARD_HEIGHT));
  while (built < cards.length) {
    await next_task();
    if (run !== generation) return;
    if (near_pending && !draw_near_cards()) continue;
    if (holds > 0) {
      await hold_over;
      continue;
    }
    build_slice(block, built + Math.min(BUILD_SLICE_MAX, Math.max(BUILD_SLICE, Math.floor(built / 20))) - 1);
    // Laid out in this slice's task: tasks may run many to a frame, and the layout of all
    // their cards at once would hold up that frame.
    void block.offsetHeight;
  }
}

function clear_cards(block) {
  for (const index of [...drawn.keys()]) release_card(index);
  values_loaded = false;
  values_ready = 0;
  cards = [];
  blocks = [];
  built = 0;
  gap = null;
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
  const shared = Array.isArray(charts?.categories) ? charts.categories.map(String) : [];
  cards = list.map((card, number) => read_card(card, number, shared));
  near_pending = false;
  hooks.cards_arrived(cards);
  const worker_ready = cards.length ? prepare_plots() : null;
  build_cards(block, generation);
  if (cards.length && id !== null) load_values(id, generation, worker_ready);
}

// Brings card `index` into view, draws it at once and highlights its trace `trace`.
export function show_card(index, trace = -1) {
  if (index >= built && index < cards.length && index !== gap?.end) {
    const block = element('wrapper-charts');
    if (!gap && index - built > BUILD_SLICE) build_ahead(block, index);
    else build_slice(block, index);
  }
  const block = blocks[index];
  if (!block) return null;
  block.scrollIntoView({ block: 'start' });
  plot_width = element('wrapper-charts').getBoundingClientRect().width;
  // The charts now far away give their plots to this card.
  const far = (FAR + 0.5) * window.innerHeight + CARD_HEIGHT;
  for (const drawn_index of [...drawn.keys()]) {
    if (Math.abs(drawn_index - index) * CARD_HEIGHT > far) release_card(drawn_index);
  }
  const plot = draw_card(index);
  if (!plot) return null;  // drawn once its values have come
  if (trace >= 0) {
    plot.reveal(trace);
    plot.highlight(trace);
  }
  return plot;
}

// One line above the cards while they show the patterns of a numbering changed since.
const OUT_OF_DATE = 'These charts show the patterns before the last change; click "Draw interactive charts" to draw them again.';

export function set_charts_out_of_date(out_of_date) {
  if (!out_of_date || !cards.length) {
    element('charts-out-of-date')?.remove();
    return;
  }
  added_line({
    id: 'charts-out-of-date', role: 'status',
    style: 'margin: 6px 0; padding: 4px 8px; background: #fff4d6; border-left: 4px solid #e0a800;',
  }, (line) => (element('find-object-div') ?? element('wrapper-charts')).before(line)).textContent = OUT_OF_DATE;
}
