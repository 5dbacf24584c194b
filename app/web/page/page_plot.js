// A line chart of many traces over the indicators, as the chart cards and the pattern means
// show them. Chart.js draws the axes, ticks and grid; the traces themselves are stroked in
// bulk by a worker (page_traces.js) on a layer beneath the chart, whose canvas it owns, so
// that their raster never holds up the page; the trace under the pointer is found through
// each indicator's values kept in sorted order, so that neither drawing nor hovering walks
// the traces one by one through the chart library. Beside the plot, a legend names every
// trace in a list that puts into the page only the rows in view. A plot takes the size of
// its holder when it is made and reads no layout afterwards.
// The wheel (once the plot has been clicked or reached by Tab) and dragging zoom and move
// the y axis (with Shift, the x axis); a double-click, the "0" key or "Reset zoom" go back.

import { DENSITY_FEW, DENSITY_MANY } from './page_density.js';
import { trace_path } from './page_trace_path.js';

const LEGEND_ROW = 18;        // px per legend row
const LEGEND_WIDTH = 200;     // px
const GAP = 8;                // px between the plot and its legend
const HOVER_CANDIDATES = 8;   // traces near the pointer's value that are measured exactly
const DARKER = { lightskyblue: '#1c6fb5', mediumpurple: '#4b2a99' };
// The canvases are drawn by the processor: the page hands their pixels straight to the
// compositor instead of through the graphics process, which answers slowly when busy.
const CANVAS_OPTIONS = { willReadFrequently: true };

// "1 000 objects": thousands set apart by a space.
export function count_text(count, one, many) {
  const digits = count < 1000 ? String(count) : String(count).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
  return `${digits} ${count === 1 ? one : many}`;
}

// Shortest text of a value, as the hover label shows it.
const value_text = (value) => String(Math.round(value * 1e6) / 1e6);

// The one worker of the page's plots, and what each plot waits to hear from it.
let worker = null;
let plot_ids = 0;
const finished = new Map();  // plot id -> called with the number of each completed drawing

let worker_ready = null;      // resolved once the worker's scripts are loaded and it runs

// The worker is started as soon as plots are on their way; gives a promise resolved once it
// runs. Its scripts come from the server, so the values are asked for after them: behind
// the long answer of the values, they would hold back the first card's traces to its end.
export const prepare_plots = () => {
  traces_worker();
  return worker_ready;
};

function traces_worker() {
  if (!worker) {
    let ready;
    worker_ready = new Promise((resolve) => { ready = resolve; });
    worker = new Worker('/page_traces.js', { type: 'module' });
    worker.onmessage = ({ data }) => {
      if (data.type === 'ready') ready();
      else finished.get(data.id)?.(data.run, data.density_max ?? 0);
    };
    worker.onerror = () => ready();
  }
  return worker;
}

const READ_SLICE_MS = 8;

// The next task of the page, so that input and frames are handled between two slices: a
// message to the page itself, which no rule delays (a timer's delay grows when timers nest;
// an idle callback may not come at all on a page kept busy, or come with too little time
// for a card, and a page's frames stop while it is hidden).
const channel = new MessageChannel();
const waiting_tasks = [];
channel.port1.onmessage = () => waiting_tasks.shift()?.();
export const next_task = () => new Promise((resolve) => {
  waiting_tasks.push(resolve);
  channel.port2.postMessage(null);
});

// The raw values of the stored set of cards `set`, handed to `on_chunk` in order as they
// arrive (Uint8Arrays of any length, a double possibly cut between two); gives true once
// all have come, false when they cannot be had or `on_chunk` wants no more (gives false).
export async function fetch_chart_values(set, on_chunk) {
  try {
    const response = await fetch('/reaction/chart_values', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ inputs: [set] }),
      credentials: 'same-origin',
    });
    if (!response.ok) return false;
    const reader = response.body.getReader();
    let slice = performance.now();
    for (;;) {
      // Bytes already come are read without leaving the task: the page yields now and then,
      // so that its frames and the worker's answers are not held up to the end of the body.
      if (performance.now() - slice > READ_SLICE_MS) {
        await next_task();
        slice = performance.now();
      }
      const { done, value } = await reader.read();
      if (done) return true;
      if (on_chunk(value) === false) {
        reader.cancel().catch(() => {});
        return false;
      }
    }
  } catch (failure) {
    return false;
  }
}

// `settings`: {
//   categories: the x names (m of them);
//   names: the trace names; y: their values, trace after trace (m each, NaN for none);
//   colours: the colour names; colour_of: per trace, its colour's index (drawn in the
//     order of the colours, so traces of a later colour lie over the others);
//   line_widths: per colour, the width of its lines (1 where not given);
//   label: the chart's name for a screen reader;
//   first: the index of a trace whose legend entry stands apart above the list, or -1;
//   count: the line between that entry and the list, or '';
//   list_label: the name of the legend list;
//   on_pick(trace): called when a trace is clicked (optional);
//   shade: the index of a colour whose traces may be drawn by their density, or -1 (or
//     absent) for none; with it the legend offers the switch "Shade by density";
//   shaded: whether that switch starts on; on_shade(on): called when it is switched;
//   width, height: the holder's size, where the caller knows it (else it is read).
// }
// A plot released from its holder (release) may be shown again in another holder of the
// same size with other traces (show): its canvases and its chart are made only once.
export function create_plot(holder, settings) {
  let m = 0;
  let traces = 0;
  let y = null;
  const view = { x0: 0, x1: 1, y0: 0, y1: 1 };
  let highlighted = -1;
  let hover_column = -1;
  let overlay_used = false;  // whether the highlight layer holds a drawing
  let drawing = 0;  // the number of the latest drawing of the traces
  const id = ++plot_ids;
  let sorted = [];  // per indicator: finite traces by value, made on first use
  let idle_sorting = 0;  // the idle callback that sorts the next indicators
  // The only layout this plot reads.
  const holder_width = settings.width ?? holder.clientWidth;
  const width = Math.max(100, holder_width - LEGEND_WIDTH - GAP);
  const height = Math.max(100, settings.height ?? holder.clientHeight);

  const plot = document.createElement('div');
  plot.style.cssText = `position: relative; flex: 0 0 ${width}px; width: ${width}px; height: ${height}px;`;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  canvas.setAttribute('role', 'img');
  canvas.tabIndex = 0;
  canvas.style.cssText = 'outline-offset: -2px;';
  const overlay = document.createElement('canvas');
  overlay.setAttribute('aria-hidden', 'true');
  overlay.style.cssText = 'position: absolute; left: 0; top: 0; pointer-events: none;';
  const tip = document.createElement('div');
  tip.setAttribute('role', 'status');
  tip.style.cssText = 'position: absolute; display: none; pointer-events: none; padding: 2px 6px; ' +
    'background: rgba(0, 0, 0, 0.8); color: #fff; font-size: 12px; border-radius: 4px; white-space: nowrap; z-index: 3;';
  // The traces lie on a layer of their own beneath the chart's (transparent) canvas, which
  // the worker draws.
  const layer = document.createElement('canvas');
  layer.setAttribute('aria-hidden', 'true');
  layer.style.cssText = 'position: absolute; left: 0; top: 0; pointer-events: none; z-index: 0;';
  canvas.style.position = 'relative';
  canvas.style.zIndex = '1';
  overlay.style.zIndex = '2';
  plot.append(canvas, overlay, layer, tip);

  const offscreen = layer.transferControlToOffscreen();
  traces_worker().postMessage({ type: 'canvas', id, canvas: offscreen }, [offscreen]);
  // Once the latest drawing is complete the holder says so (data-traces="drawn"), and a
  // shaded drawing gives the top of the legend's scale.
  finished.set(id, (run, density_max) => {
    if (run !== drawing) return;
    holder.dataset.traces = 'drawn';
    legend?.set_density_max(density_max);
  });
  let legend = null;

  // Takes the traces of `next_settings` into `next_holder`; the chart is drawn after.
  function bind(next_holder, next_settings) {
    holder = next_holder;
    settings = next_settings;
    m = settings.categories.length;
    traces = settings.names.length;
    y = settings.y;
    Object.assign(view, { x0: 0, x1: Math.max(1, m - 1), y0: 0, y1: 1 });
    highlighted = -1;
    hover_column = -1;
    tip.style.display = 'none';
    sorted = new Array(m).fill(null);
    cancelIdleCallback(idle_sorting);
    sort_when_idle(0);
    canvas.setAttribute('aria-label', settings.label);
    const values = new Float64Array(y);
    const colour_of = Uint16Array.from(settings.colour_of);
    traces_worker().postMessage({
      type: 'values', id, m, y: values, colour_of, colours: settings.colours, shade: shaded_colour(),
      widths: settings.colours.map((_, colour) => settings.line_widths?.[colour] ?? 1),
    }, [values.buffer, colour_of.buffer]);
    legend?.block.remove();
    legend = build_legend();
    legend.render(0);
  }
  const offers_shade = () => (settings.shade ?? -1) >= 0;
  const shaded_colour = () => (offers_shade() && settings.shaded ? settings.shade : -1);

  // Into the page once drawn: the chart library measures its tick labels through the
  // canvas's font, which for a canvas in the page would first lay the page out.
  function attach() {
    holder.style.display = 'flex';
    holder.style.gap = `${GAP}px`;
    holder.append(plot, legend.block);
  }
  bind(holder, settings);

  // The chart library calls the drawing hooks while the chart is built, before `chart` is
  // set: they take the chart they are given. It takes the context made here.
  canvas.getContext('2d', CANVAS_OPTIONS);
  let chart = null;
  chart = new window.Chart(canvas, {
    type: 'scatter',
    data: { datasets: [] },
    options: {
      animation: false,
      responsive: false,
      events: [],
      scales: {
        x: {
          type: 'linear', min: view.x0, max: view.x1,
          ticks: { stepSize: 1, autoSkip: true, maxRotation: 0, callback: (value) => (Number.isInteger(value) ? settings.categories[value] ?? '' : '') },
        },
        y: { type: 'linear', min: view.y0, max: view.y1 },
      },
      plugins: { legend: { display: false }, tooltip: { enabled: false }, title: { display: false } },
    },
    plugins: [{ id: 'bulk-traces', afterDraw: (c) => { draw_traces(c); draw_highlight(c); } }],
  });
  // The axes the chart shows: a plot shown again with the same indicators and view keeps
  // them, and only its traces are drawn anew.
  const axes_on_show = () => ({ categories: settings.categories, ...view });
  let axes = axes_on_show();

  // ---- drawing ----------------------------------------------------------------------------

  function transform(c = chart) {
    const { x, y: ys } = c.scales;
    const ax = x.getPixelForValue(0);
    const bx = m > 1 ? x.getPixelForValue(1) - ax : 0;
    const ay = ys.getPixelForValue(0);
    const by = ys.getPixelForValue(1) - ay;
    return { ax, bx, ay, by };
  }

  // Asks the worker for the traces of the current view; a newer drawing stops an older one.
  function draw_traces(c) {
    const run = ++drawing;
    delete holder.dataset.traces;
    const ratio = c.currentDevicePixelRatio || window.devicePixelRatio || 1;
    layer.style.width = `${c.width}px`;
    layer.style.height = `${c.height}px`;
    const { left, top, right, bottom } = c.chartArea;
    traces_worker().postMessage({
      type: 'draw', id, run, ratio,
      width: Math.round(c.width * ratio), height: Math.round(c.height * ratio),
      area: { left, top, right, bottom }, to: transform(c),
    });
  }

  // A layer takes the chart's size as the chart library knows it: no layout is read.
  function size_canvas(target, c) {
    const ratio = c.currentDevicePixelRatio || window.devicePixelRatio || 1;
    const width = Math.round(c.width * ratio);
    const height = Math.round(c.height * ratio);
    if (target.width !== width || target.height !== height) {
      target.width = width;
      target.height = height;
      target.style.width = `${c.width}px`;
      target.style.height = `${c.height}px`;
    }
    return ratio;
  }

  // The highlighted trace lies on its own canvas over the chart: moving the pointer redraws
  // one trace, not all of them. The layer is first touched by the first highlight.
  function draw_highlight(c = chart) {
    if (highlighted < 0 && !overlay_used) return;
    const ratio = size_canvas(overlay, c);
    const ctx = overlay.getContext('2d', CANVAS_OPTIONS);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, overlay.width, overlay.height);
    overlay_used = highlighted >= 0;
    if (highlighted < 0) return;
    const area = c.chartArea;
    ctx.save();
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.beginPath();
    ctx.rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
    ctx.clip();
    const to = transform(c);
    const path = new Path2D();
    trace_path(path, y, m, highlighted, to);
    const colour = settings.colours[settings.colour_of[highlighted]];
    ctx.strokeStyle = DARKER[colour.toLowerCase()] ?? colour;
    const line_width = settings.line_widths?.[settings.colour_of[highlighted]] ?? 1;
    ctx.lineWidth = line_width > 2 ? line_width + 2 : 3;  // wider than the widest lines
    ctx.lineJoin = 'round';
    ctx.stroke(path);
    if (hover_column >= 0) {
      const value = y[highlighted * m + hover_column];
      if (value === value) {
        ctx.fillStyle = ctx.strokeStyle;
        ctx.beginPath();
        ctx.arc(to.ax + to.bx * hover_column, to.ay + to.by * value, 4, 0, 2 * Math.PI);
        ctx.fill();
      }
    }
    ctx.restore();
  }

  // ---- the trace under the pointer ---------------------------------------------------------

  // The indicators are put in order while the page is idle, so that the first hover over
  // each finds its order ready; the highlight layer is made ready first.
  function sort_when_idle(j) {
    idle_sorting = requestIdleCallback((deadline) => {
      if (j === 0 && chart) {
        const ctx = overlay.getContext('2d', CANVAS_OPTIONS);
        size_canvas(overlay, chart);
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, 1, 1);
      }
      while (j < m && deadline.timeRemaining() > 4) column_order(j++);
      if (j < m) sort_when_idle(j);
    });
  }

  function column_order(j) {
    if (sorted[j]) return sorted[j];
    let count = 0;
    for (let t = 0; t < traces; t += 1) if (y[t * m + j] === y[t * m + j]) count += 1;
    const order = new Uint32Array(count);
    const keys = new Float64Array(count);
    let k = 0;
    for (let t = 0; t < traces; t += 1) {
      const value = y[t * m + j];
      if (value === value) { order[k] = t; keys[k] = value; k += 1; }
    }
    const index = new Uint32Array(count);
    for (let i = 0; i < count; i += 1) index[i] = i;
    index.sort((a, b) => keys[a] - keys[b]);
    const result = { traces: new Uint32Array(count), values: new Float64Array(count) };
    for (let i = 0; i < count; i += 1) {
      result.traces[i] = order[index[i]];
      result.values[i] = keys[index[i]];
    }
    sorted[j] = result;
    return result;
  }

  // The pixel distance from (px, py) to a trace's line near column j.
  function distance(t, j, px, py, to) {
    let best = Infinity;
    const point = (k) => {
      const value = y[t * m + k];
      return value === value ? [to.ax + to.bx * k, to.ay + to.by * value] : null;
    };
    const here = point(j);
    if (!here) return best;
    best = Math.hypot(here[0] - px, here[1] - py);
    for (const k of [j - 1, j + 1]) {
      if (k < 0 || k >= m) continue;
      const there = point(k);
      if (!there) continue;
      const dx = there[0] - here[0];
      const dy = there[1] - here[1];
      const along = Math.max(0, Math.min(1, ((px - here[0]) * dx + (py - here[1]) * dy) / (dx * dx + dy * dy || 1)));
      best = Math.min(best, Math.hypot(here[0] + along * dx - px, here[1] + along * dy - py));
    }
    return best;
  }

  // The nearest trace to a point of the canvas: among the traces whose value at the nearest
  // indicator lies closest to the pointer's, the one whose line passes nearest.
  function nearest(px, py) {
    const to = transform();
    if (m === 0 || traces === 0) return null;
    const j = Math.max(0, Math.min(m - 1, Math.round(m > 1 ? (px - to.ax) / to.bx : 0)));
    const order = column_order(j);
    if (order.values.length === 0) return null;
    const target = (py - to.ay) / to.by;
    let lo = 0;
    let hi = order.values.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (order.values[mid] < target) lo = mid + 1; else hi = mid;
    }
    let best = null;
    for (let i = Math.max(0, lo - HOVER_CANDIDATES); i < Math.min(order.values.length, lo + HOVER_CANDIDATES); i += 1) {
      const t = order.traces[i];
      const d = distance(t, j, px, py, to);
      if (!best || d < best.d || (d === best.d && t > best.t)) best = { t, d, j };
    }
    return best;
  }

  // The label stands beside the point, on the side of the plot with more room.
  function show_tip(t, j) {
    const value = y[t * m + j];
    tip.textContent = `${settings.names[t]}: ${value === value ? value_text(value) : 'no value'}`;
    const to = transform();
    const px = to.ax + to.bx * j;
    const py = value === value ? to.ay + to.by * value : chart.chartArea.top;
    const right = px > chart.width / 2;
    tip.style.left = right ? '' : `${px + 8}px`;
    tip.style.right = right ? `${chart.width - px + 8}px` : '';
    tip.style.top = `${Math.max(0, Math.min(chart.height - 20, py - 28))}px`;
    tip.style.display = 'block';
  }

  // Highlights trace t (or none for -1); `column` places the hover label.
  function highlight(t, column = -1) {
    highlighted = t;
    hover_column = column;
    if (t < 0) tip.style.display = 'none';
    else if (column >= 0) show_tip(t, column);
    else {
      tip.textContent = settings.names[t];
      tip.style.display = 'block';
      tip.style.right = '';
      tip.style.left = `${chart.chartArea.left + 4}px`;
      tip.style.top = `${chart.chartArea.top + 4}px`;
    }
    draw_highlight();
  }

  const canvas_point = (event) => {
    const box = canvas.getBoundingClientRect();
    return [event.clientX - box.left, event.clientY - box.top];
  };

  // ---- zoom and pan -----------------------------------------------------------------------

  function apply_view() {
    if (axes.categories === settings.categories && axes.x0 === view.x0 && axes.x1 === view.x1 &&
        axes.y0 === view.y0 && axes.y1 === view.y1) {
      draw_traces(chart);
      draw_highlight(chart);
      return;
    }
    chart.options.scales.x.min = view.x0;
    chart.options.scales.x.max = view.x1;
    chart.options.scales.y.min = view.y0;
    chart.options.scales.y.max = view.y1;
    chart.update('none');
    axes = axes_on_show();
  }

  function reset() {
    Object.assign(view, { x0: 0, x1: Math.max(1, m - 1), y0: 0, y1: 1 });
    apply_view();
  }

  function zoom(axis, factor, around) {
    const [a, b] = axis === 'x' ? ['x0', 'x1'] : ['y0', 'y1'];
    const low = around - (around - view[a]) * factor;
    const high = around + (view[b] - around) * factor;
    if (!(high - low > 1e-9) || !Number.isFinite(low) || !Number.isFinite(high)) return;
    view[a] = low;
    view[b] = high;
    apply_view();
  }

  function move(dx, dy) {
    view.x0 += dx;
    view.x1 += dx;
    view.y0 += dy;
    view.y1 += dy;
    apply_view();
  }

  // A press that moves more than a few pixels drags the view; one that does not is a click.
  let drag = null;
  canvas.addEventListener('pointermove', (event) => {
    const [px, py] = canvas_point(event);
    if (drag) {
      if (!drag.moved && Math.abs(px - drag.px) + Math.abs(py - drag.py) < 4) return;
      const { x, y: ys } = chart.scales;
      move(x.getValueForPixel(drag.px) - x.getValueForPixel(px), ys.getValueForPixel(drag.py) - ys.getValueForPixel(py));
      drag.px = px;
      drag.py = py;
      drag.moved = true;
      return;
    }
    const found = nearest(px, py);
    if (found) highlight(found.t, found.j);
    else highlight(-1);
  });
  canvas.addEventListener('pointerleave', () => { if (!drag) highlight(-1); });
  canvas.addEventListener('pointerdown', (event) => {
    const [px, py] = canvas_point(event);
    drag = { px, py, moved: false };
    canvas.setPointerCapture(event.pointerId);
  });
  canvas.addEventListener('pointerup', (event) => {
    const was = drag;
    drag = null;
    if (was && !was.moved && settings.on_pick) {
      const found = nearest(...canvas_point(event));
      if (found) settings.on_pick(found.t);
    }
  });
  canvas.addEventListener('dblclick', reset);
  canvas.addEventListener('wheel', (event) => {
    if (document.activeElement !== canvas) return;
    event.preventDefault();
    const [px, py] = canvas_point(event);
    const factor = Math.exp(event.deltaY * 0.002);
    if (event.shiftKey) zoom('x', factor, chart.scales.x.getValueForPixel(px));
    else zoom('y', factor, chart.scales.y.getValueForPixel(py));
  }, { passive: false });
  canvas.addEventListener('keydown', (event) => {
    const span = view.y1 - view.y0;
    const keys = {
      '+': () => zoom('y', 0.8, (view.y0 + view.y1) / 2),
      '-': () => zoom('y', 1.25, (view.y0 + view.y1) / 2),
      ArrowUp: () => move(0, span / 10),
      ArrowDown: () => move(0, -span / 10),
      ArrowLeft: () => move(-(view.x1 - view.x0) / 10, 0),
      ArrowRight: () => move((view.x1 - view.x0) / 10, 0),
      0: reset,
    };
    if (!keys[event.key]) return;
    event.preventDefault();
    keys[event.key]();
  });

  // ---- legend ---------------------------------------------------------------------------

  // A trace's mark in the legend: its colour, as thick as its line where that is wider.
  function swatch(index) {
    const mark = document.createElement('span');
    mark.setAttribute('aria-hidden', 'true');
    const thickness = Math.max(3, settings.line_widths?.[index] ?? 1);
    mark.style.cssText = `display: inline-block; width: 14px; height: ${thickness}px; margin-right: 5px; vertical-align: middle; background: ${settings.colours[index]};`;
    return mark;
  }

  function build_legend() {
    const block = document.createElement('div');
    block.setAttribute('role', 'group');
    block.setAttribute('aria-label', 'legend');
    block.style.cssText = `flex: 0 0 ${LEGEND_WIDTH}px; height: ${height}px; display: flex;`
      + ' flex-direction: column; min-height: 0; font-size: 12px;';
    if (settings.first >= 0) {
      const entry = document.createElement('div');
      entry.append(swatch(settings.colour_of[settings.first]), document.createTextNode(settings.names[settings.first]));
      entry.addEventListener('pointerenter', () => highlight(settings.first));
      entry.addEventListener('pointerleave', () => highlight(-1));
      block.appendChild(entry);
    }
    if (settings.count) {
      const count = document.createElement('div');
      count.textContent = settings.count;
      count.style.cssText = 'color: #555; margin: 2px 0;';
      block.appendChild(count);
    }
    const rows = [];
    for (let t = 0; t < traces; t += 1) if (t !== settings.first) rows.push(t);
    const scroller = document.createElement('div');
    scroller.style.cssText = 'flex: 1 1 auto; overflow-y: auto; min-height: 0; border-top: 1px solid #eee;';
    const list = document.createElement('ul');
    list.setAttribute('aria-label', settings.list_label);
    list.style.cssText = `position: relative; margin: 0; padding: 0; list-style: none; height: ${rows.length * LEGEND_ROW}px;`;
    scroller.appendChild(list);
    let shown = [-1, -1];
    // The rows that fit the plot's height, and a few on either side.
    const render = (top = scroller.scrollTop) => {
      const first = Math.max(0, Math.floor(top / LEGEND_ROW) - 5);
      const last = Math.min(rows.length, first + Math.ceil(height / LEGEND_ROW) + 10);
      if (first === shown[0] && last === shown[1]) return;
      shown = [first, last];
      const items = document.createDocumentFragment();
      for (let i = first; i < last; i += 1) {
        const t = rows[i];
        const item = document.createElement('li');
        item.setAttribute('aria-setsize', String(rows.length));
        item.setAttribute('aria-posinset', String(i + 1));
        item.style.cssText = `position: absolute; left: 0; right: 0; top: ${i * LEGEND_ROW}px; height: ${LEGEND_ROW}px; ` +
          'line-height: 18px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis;';
        item.append(swatch(settings.colour_of[t]), document.createTextNode(settings.names[t]));
        item.addEventListener('pointerenter', () => highlight(t));
        item.addEventListener('pointerleave', () => highlight(-1));
        if (settings.on_pick) item.addEventListener('click', () => settings.on_pick(t));
        items.appendChild(item);
      }
      list.replaceChildren(items);
    };
    let pending = false;
    scroller.addEventListener('scroll', () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => { pending = false; render(); });
    });
    block.appendChild(scroller);
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Reset zoom';
    button.style.cssText = 'margin-top: 4px; align-self: flex-start;';
    button.addEventListener('click', reset);
    block.appendChild(button);
    const density = offers_shade() ? density_switch() : null;
    if (density) block.appendChild(density.block);
    return { block, render, scroller, set_density_max: (max) => density?.set_max(max) };
  }

  // "Shade by density": a checkbox with its label, and while it is on a small scale from
  // the colour of one line to that of the most lines a pixel has.
  function density_switch() {
    const block = document.createElement('div');
    block.className = 'density';
    block.style.cssText = 'margin-top: 4px;';
    const label = document.createElement('label');
    label.className = 'density-switch';
    label.style.cssText = 'display: flex; align-items: center; gap: 4px; cursor: pointer;';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'density-toggle';
    box.checked = Boolean(settings.shaded);
    label.append(box, document.createTextNode('Shade by density'));
    const scale = document.createElement('div');
    scale.className = 'density-scale';
    scale.setAttribute('role', 'img');
    scale.style.cssText = 'display: none; align-items: center; gap: 4px; margin-top: 2px; color: #555;';
    const bar = document.createElement('span');
    bar.setAttribute('aria-hidden', 'true');
    bar.style.cssText = 'display: inline-block; width: 90px; height: 8px; ' +
      `background: linear-gradient(to right, rgb(${DENSITY_FEW}), rgb(${DENSITY_MANY}));`;
    const few = document.createElement('span');
    few.textContent = '1';
    const many = document.createElement('span');
    many.className = 'density-max';
    scale.append(few, bar, many);
    block.append(label, scale);
    const set_max = (max) => {
      scale.style.display = box.checked && max > 0 ? 'flex' : 'none';
      many.textContent = count_text(max, 'line', 'lines');
      scale.setAttribute('aria-label', `density: from 1 line to ${count_text(max, 'line', 'lines')} a pixel`);
    };
    box.addEventListener('change', () => {
      settings.shaded = box.checked;
      if (!box.checked) scale.style.display = 'none';
      settings.on_shade?.(box.checked);
      traces_worker().postMessage({ type: 'shade', id, shade: shaded_colour() });
      draw_traces(chart);
    });
    return { block, set_max };
  }
  attach();
  return {
    chart,
    canvas,
    holder_width,
    highlight,
    reset,
    // Draws the traces of `next_settings` in `next_holder`, as create_plot would.
    show(next_holder, next_settings) {
      bind(next_holder, next_settings);
      apply_view();
      attach();
    },
    // Takes the plot out of its holder, to be shown again elsewhere.
    release() {
      drawing += 1;
      cancelIdleCallback(idle_sorting);
      traces_worker().postMessage({ type: 'stop', id });
      delete holder.dataset.traces;
      holder.replaceChildren();
    },
    // The legend row of trace t, scrolled into its list.
    reveal(t) {
      const row = t < settings.first || settings.first < 0 ? t : t - 1;
      const top = t !== settings.first ? Math.max(0, row * LEGEND_ROW - LEGEND_ROW * 2) : 0;
      legend.scroller.scrollTop = top;
      legend.render(top);
    },
    destroy() {
      drawing += 1;
      cancelIdleCallback(idle_sorting);
      finished.delete(id);
      delete holder.dataset.traces;
      traces_worker().postMessage({ type: 'drop', id });
      chart.destroy();
      holder.replaceChildren();
    },
  };
}
