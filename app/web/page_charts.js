// The chart cards in wrapper-charts: one interactive chart per pattern number.

// Every update answer carries the number of the stored set of cards, and the cards
// themselves unless the page shows that set already ({id} alone); a set already on show
// is not drawn again.
let shown_charts = [];
let shown_set = null;

export function set_charts(block, charts) {
  const id = charts && charts.id !== undefined ? charts.id : null;
  if (id !== null && id === shown_set && !(charts && 'cards' in charts)) return;
  const list = charts && Array.isArray(charts.cards) ? charts.cards : [];
  if (id !== null && id === shown_set && block.childElementCount === list.length) return;
  for (const chart of shown_charts) chart.destroy();
  shown_charts = [];
  block.replaceChildren();
  shown_set = id;
  for (const card of list) {
    const holder = document.createElement('div');
    holder.className = 'card';
    const canvas = document.createElement('canvas');
    holder.appendChild(canvas);
    block.appendChild(holder);
    if (window.Chart) shown_charts.push(new window.Chart(canvas, chart_config(card)));
  }
}

// Point markers cost more than the lines; a chart of very many traces draws lines only
// and finds the trace under the mouse by distance.
const MARKED_TRACES_MAX = 1000;

function chart_config(card) {
  const traces = Array.isArray(card.traces) ? card.traces : [];
  const point_radius = traces.length > MARKED_TRACES_MAX ? 0 : 2;
  return {
    type: 'line',
    data: {
      labels: (card.categories || []).map(String),
      datasets: traces.map((trace, i) => ({
        label: String(trace.name ?? ''),
        // Already in the chart's own form (category index, value): nothing to parse.
        data: (trace.y || []).map((y, x) => ({ x, y: typeof y === 'number' ? y : null })),
        borderColor: trace.colour,
        backgroundColor: trace.colour,
        borderWidth: 1.5,
        pointRadius: point_radius,
        pointHoverRadius: 4,
        spanGaps: false,
        // Later traces lie over earlier ones, so the mean is drawn on top.
        order: -i,
      })),
    },
    options: {
      animation: false,
      parsing: false,
      normalized: true,
      interaction: { mode: 'nearest', intersect: false },
      scales: {
        x: { type: 'category' },
        y: { min: 0, max: 1 },
      },
      plugins: {
        title: { display: true, text: String(card.title ?? '') },
        legend: {
          display: true,
          maxHeight: 120,
          labels: { boxWidth: 20, sort: (a, b) => a.datasetIndex - b.datasetIndex },
        },
        tooltip: {
          callbacks: { label: (item) => `${item.dataset.label}: ${item.formattedValue}` },
        },
      },
    },
  };
}

// The number of the set of cards on show, null before the first.
export const shown_chart_set = () => shown_set;
