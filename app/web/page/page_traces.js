// The worker that strokes the traces of the plots, off the page's main thread. A plot
// hands it the canvas of its trace layer once ({canvas}), then its values and colours
// ({values}) and the view to draw ({draw}); the drawings are made one after the other in
// the order asked, each stroked a slice at a time, so that a newer view of the same plot
// stops an older drawing, and each is answered with {id, run} once complete. {drop} forgets
// a plot. {shade} has the traces of one colour drawn by their density instead of as lines
// (page_density.js), or as lines again (-1).
import { cover_image, cover_traces, line_cover } from './page_bulk_lines.js';
import { density_image } from './page_density.js';
import { trace_path } from './page_trace_path.js';

const PATH_TRACES = 512;   // traces per stroked path: long paths slow the rasteriser
const SLICE_MS = 12;       // a drawing yields to newer messages after this long,
const SLICE_TRACES = 4000; // or after this many traces (their raster comes at the commit)
const BULK_TRACES = 1000;  // the traces of a colour this many or more are drawn in bulk
                           // (page_bulk_lines.js): stroking 50 000 took about 1 s

const plots = new Map();   // id -> {canvas, ctx, y, m, colours, widths, order, run}

self.onmessage = ({ data }) => {
  const plot = plots.get(data.id);
  if (data.type === 'canvas') {
    plots.set(data.id, { canvas: data.canvas, ctx: data.canvas.getContext('2d', { willReadFrequently: true }), run: 0, order: new Uint32Array(0) });
  } else if (data.type === 'drop') {
    plots.delete(data.id);
  } else if (plot && data.type === 'stop') {
    plot.run = 0;
  } else if (plot && data.type === 'shade') {
    plot.shade = data.shade;
  } else if (plot && data.type === 'values') {
    plot.run = 0;
    set_values(plot, data);
  } else if (plot && data.type === 'draw') {
    plot.run = data.run;
    draw(plot, data.id, data);
  }
};

self.postMessage({ type: 'ready' });

// The traces in the order of their colours: those of a later colour lie over the others.
function set_values(plot, { y, m, colours, widths, colour_of, shade }) {
  Object.assign(plot, { y, m, colours, widths, shade: shade ?? -1 });
  const order = new Uint32Array(colour_of.length);
  let k = 0;
  for (let colour = 0; colour < colours.length; colour += 1) {
    for (let t = 0; t < colour_of.length; t += 1) if (colour_of[t] === colour) order[k++] = t;
  }
  plot.order = order.subarray(0, k);
  plot.colour_of = colour_of;
}

// The drawings asked for, one at a time in the order asked: the first plot asked for (the
// first card in the view) is complete before the next begins, rather than all of them
// coming together at the end. A newer view of a plot takes the place of its older one.
const queue = [];          // [{plot, id, view}]
let pumping = false;

// The next slice of a drawing, as a task of its own after the messages that came meanwhile:
// a message to the worker itself, which no rule delays (nested timers wait 4 ms each).
const channel = new MessageChannel();
const waiting_tasks = [];
channel.port1.onmessage = () => waiting_tasks.shift()?.();
const later = (task) => {
  waiting_tasks.push(task);
  channel.port2.postMessage(null);
};

// A plot waiting for its turn shows no traces, rather than those it showed before.
function clear(plot, view) {
  const { canvas, ctx } = plot;
  if (canvas.width !== view.width || canvas.height !== view.height) {
    canvas.width = view.width;
    canvas.height = view.height;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
}

function draw(plot, id, view) {
  clear(plot, view);
  const waiting = queue.find((job) => job.plot === plot);
  if (waiting) waiting.view = view;
  else queue.push({ plot, id, view });
  if (!pumping) {
    pumping = true;
    later(pump);
  }
}

// Draws the first waiting drawing a slice at a time, then the next; a drawing whose plot
// was stopped, dropped or asked for anew since is left.
function pump() {
  const job = queue[0];
  if (!job) {
    pumping = false;
    return;
  }
  const { plot, id } = job;
  const view = job.view;
  if (plot.run !== view.run || plots.get(id) !== plot) {
    if (queue[0] === job && job.view === view) queue.shift();
    later(pump);
    return;
  }
  const step = start_drawing(plot, view);
  const next = () => {
    if (job.view !== view || plot.run !== view.run || plots.get(id) !== plot) {
      // asked for anew (drawn again from the start) or stopped (left)
      if (job.view === view) queue.shift();
      later(pump);
      return;
    }
    if (step()) {
      queue.shift();
      self.postMessage({ id, run: view.run, density_max: step.density_max });
      later(pump);
    } else later(next);
  };
  next();
}

// `view`: the canvas size in device pixels and CSS pixels, the plot area, and the
// transform from (indicator, value) to CSS pixels. Clears the canvas and gives the step
// that strokes the next slice of traces, true once all are drawn.
function start_drawing(plot, view) {
  const { canvas, ctx } = plot;
  clear(plot, view);
  const { area, to, ratio } = view;
  // Shaded traces lie beneath the lines of the other colours, as their colour's lines would.
  let density_max = 0;
  let order = plot.order;
  if (plot.shade >= 0) {
    const shaded = plot.order.filter((t) => plot.colour_of[t] === plot.shade);
    if (shaded.length) {
      const image = density_image(plot.y, plot.m, shaded, to, ratio, area, canvas.width, canvas.height);
      if (image) {
        ctx.putImageData(image.pixels, image.left, image.top);
        density_max = image.max;
      }
    }
    order = plot.order.filter((t) => plot.colour_of[t] !== plot.shade);
  }
  const { colour_of, y, m } = plot;
  // The runs of one colour that are drawn in bulk: their first trace -> the end of the run.
  const bulk_runs = new Map();
  for (let first = 0; first < order.length;) {
    let end = first + 1;
    while (end < order.length && colour_of[order[end]] === colour_of[order[first]]) end += 1;
    if (end - first >= BULK_TRACES) bulk_runs.set(first, end);
    first = end;
  }
  let bulk = null;  // the run under way in bulk
  let next = 0;
  const step = () => {
    const started = performance.now();
    ctx.save();
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.beginPath();
    ctx.rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
    ctx.clip();
    const end = Math.min(order.length, next + SLICE_TRACES);
    while (next < end && performance.now() - started < SLICE_MS) {
      if (!bulk && bulk_runs.has(next)) bulk = start_bulk(plot, view, colour_of[order[next]], bulk_runs.get(next));
      if (bulk) {
        const until = Math.min(bulk.end, end);
        cover_traces(bulk.lines, y, m, order, next, until, bulk.to, bulk.line_width);
        next = until;
        if (next === bulk.end) {
          put_bulk(ctx, bulk);
          ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
          bulk = null;
        }
        continue;
      }
      const colour = colour_of[order[next]];
      ctx.strokeStyle = plot.colours[colour];
      ctx.lineWidth = plot.widths[colour] ?? 1;
      const path = new Path2D();
      for (let in_path = 0; next < end && in_path < PATH_TRACES && colour_of[order[next]] === colour; in_path += 1) {
        trace_path(path, y, m, order[next], to);
        next += 1;
      }
      ctx.stroke(path);
    }
    ctx.restore();
    return next >= order.length;
  };
  step.density_max = density_max;
  return step;
}

// A run of traces of `colour` up to `end`, drawn in bulk over the plot area.
function start_bulk(plot, view, colour, end) {
  const { area, to, ratio } = view;
  const left = Math.max(0, Math.floor(area.left * ratio));
  const top = Math.max(0, Math.floor(area.top * ratio));
  const width = Math.max(0, Math.min(plot.canvas.width, Math.ceil(area.right * ratio)) - left);
  const height = Math.max(0, Math.min(plot.canvas.height, Math.ceil(area.bottom * ratio)) - top);
  return {
    end, left, top, colour: rgb_of(plot.colours[colour]),
    lines: line_cover(width, height),
    to: { ax: to.ax * ratio - left, bx: to.bx * ratio, ay: to.ay * ratio - top, by: to.by * ratio },
    line_width: (plot.widths[colour] ?? 1) * ratio,
  };
}

// Lays a run drawn in bulk over what the canvas holds, at its place in device pixels.
function put_bulk(ctx, bulk) {
  const { width, height } = bulk.lines;
  if (!width || !height) return;
  const scratch = new OffscreenCanvas(width, height);
  scratch.getContext('2d').putImageData(cover_image(bulk.lines, bulk.colour), 0, 0);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(scratch, bulk.left, bulk.top);
}

// A CSS colour as [r, g, b], as a canvas paints it.
const colour_probe = new OffscreenCanvas(1, 1).getContext('2d', { willReadFrequently: true });
const colours_known = new Map();
function rgb_of(colour) {
  let rgb = colours_known.get(colour);
  if (!rgb) {
    colour_probe.clearRect(0, 0, 1, 1);
    colour_probe.fillStyle = '#000';
    colour_probe.fillStyle = colour;
    colour_probe.fillRect(0, 0, 1, 1);
    rgb = Array.from(colour_probe.getImageData(0, 0, 1, 1).data.subarray(0, 3));
    colours_known.set(colour, rgb);
  }
  return rgb;
}
