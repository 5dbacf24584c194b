// The "pattern means" chart above the cards: the mean trace of every pattern in a colour
// of its own and as wide as the pattern is big, its legend entry "pattern i (k objects)";
// the pointer names the pattern under it, and a click on a line or an entry brings that
// pattern's card into view.
import { mean_into, member_count } from './page_cards.js';
import { show_card } from './page_charts.js';
import { element } from './page_dom.js';
import { count_text, create_plot } from './page_plot.js';

// Ten colours that neighbours in the list never share: pattern i takes colour i mod 10.
const PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd',
  '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
const HEIGHT = 340;  // px
// A mean's line is 1 px wide for a pattern of one object and WIDTH_MAX for the largest
// pattern, its width growing with the square root of the pattern's size beyond one (as the
// area of a mark would); WIDTH_STEPS widths in all, so that lines of one width and colour are
// stroked together, the widest first so that the lines of small patterns stay visible over
// them. Where every pattern holds one object, every line is 1 px: drawn WIDTH_MAX wide,
// 50 000 of them took the plots' worker some 20 s and showed one block of colour.
const WIDTH_MAX = 6;
const WIDTH_STEPS = 11;

export function mean_width(size, largest) {
  const step = largest > 1 ? Math.round((WIDTH_STEPS - 1) * Math.sqrt(Math.max(0, size - 1) / (largest - 1))) : 0;
  return 1 + ((WIDTH_MAX - 1) * step) / (WIDTH_STEPS - 1);
}

let plot = null;

export function set_means(cards) {
  if (plot) plot.destroy();
  plot = null;
  element('pattern-means')?.remove();
  if (!cards.length || !window.Chart) return;
  const m = cards[0].categories.length;
  const y = new Float64Array(cards.length * m);
  const colour_of = new Uint16Array(cards.length);
  const largest = cards.reduce((most, card) => Math.max(most, member_count(card)), 0);
  // Colour k*10 + c: palette colour c at the k-th width from the widest.
  const colours = [];
  const line_widths = [];
  for (let k = 0; k < WIDTH_STEPS; k += 1) {
    for (const colour of PALETTE) {
      colours.push(colour);
      line_widths.push(WIDTH_MAX - ((WIDTH_MAX - 1) * k) / (WIDTH_STEPS - 1));
    }
  }
  const names = cards.map((card, i) => {
    mean_into(card, y, i * m);
    const k = Math.round(((WIDTH_MAX - mean_width(member_count(card), largest)) * (WIDTH_STEPS - 1)) / (WIDTH_MAX - 1));
    colour_of[i] = k * PALETTE.length + (i % PALETTE.length);
    return `${card.title} (${count_text(member_count(card), 'object', 'objects')})`;
  });
  const region = document.createElement('div');
  region.id = 'pattern-means';
  region.setAttribute('role', 'region');
  region.setAttribute('aria-label', 'pattern means');
  region.style.cssText = `height: ${HEIGHT}px; box-sizing: border-box; padding: 4px 0; margin-bottom: 8px;`;
  const title = document.createElement('div');
  title.setAttribute('role', 'heading');
  title.setAttribute('aria-level', '3');
  title.style.cssText = 'height: 24px; line-height: 24px; text-align: center; font-weight: bold;';
  title.textContent = 'pattern means';
  const body = document.createElement('div');
  body.style.height = `${HEIGHT - 32}px`;
  region.append(title, body);
  const anchor = element('charts-out-of-date') ?? element('find-object-div') ?? element('wrapper-charts');
  anchor.before(region);
  plot = create_plot(body, {
    categories: cards[0].categories,
    names,
    y,
    colours,
    colour_of,
    line_widths,
    label: `pattern means: ${count_text(cards.length, 'pattern', 'patterns')}`,
    first: -1,
    count: count_text(cards.length, 'pattern', 'patterns'),
    list_label: 'patterns',
    on_pick: (i) => show_card(i),
  });
}
