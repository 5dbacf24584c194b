// A chart card as the page holds it: read from the update answer, its traces' colours, its
// members and its mean. Plain values only; page_charts.js lays the cards out and draws them.

export const MEMBER_COLOUR = 'LightSkyBlue';  // what a card without colours draws in
export const MEAN_COLOUR = 'MediumPurple';

// A card as the answer carries it: its title, the trace names and the colours as runs
// [colour, count]; the indicator names come once for the set (`shared`), unless the card
// carries its own. Its values come apart, as raw doubles, and are set into `y` once loaded.
export function read_card(card, number, shared) {
  const categories = Array.isArray(card.categories) ? card.categories.map(String) : shared;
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

// The mean is the last trace of a card; the traces before it are the members.
export const member_count = (card) => Math.max(0, card.names.length - 1);

export function mean_of(card) {
  const mean = new Float64Array(card.categories.length);
  mean_into(card, mean, 0);
  return mean;
}

// Writes the mean of a card into `target` from `offset`, copying no more than that.
export function mean_into(card, target, offset) {
  const m = card.categories.length;
  const at = (card.names.length - 1) * m;
  if (card.y && at >= 0) {
    for (let j = 0; j < m; j += 1) target[offset + j] = card.y[at + j];
  } else target.fill(NaN, offset, offset + m);
}
