// The "Explore eps" panel: clusters the loaded values over a range of eps on the server
// and draws what came of it; a click on a point, or a point chosen with the arrow keys and
// taken with Enter, makes that eps the eps of the workbench. The server also finds the
// widest run of steps over which the division holds still; the panel marks it, says what
// it gives and offers its suggested eps.
import { commit_field, field_value, upload_content } from './page_controls.js';
import { added_element, element } from './page_dom.js';
import { progress_view, watch_progress } from './page_progress.js';
import { json_answer, send_update } from './page_update.js';

// "Explore eps" stands after "Download charts as zip" and is shown with it. It opens a
// panel that clusters the loaded values over a range of eps and draws what came of it;
// a click on a point makes that eps the eps of the workbench.
const EXPLORE_DEFAULTS = { from: '0.01', to: '0.5', steps: '25' };
let explore_runs = 0;
let explore_chart = null;

// What a run's figures belong to: the uploaded files, h, the value type and the tube. A
// change of any of them makes the shown run advice for another table, which is cleared.
const run_basis = () => [
  upload_content('load-data'), upload_content('load-patterns'),
  field_value('input4'), field_value('input5'), field_value('input6'),
];
let shown_basis = null;

function clear_run() {
  if (explore_chart) explore_chart.destroy();
  explore_chart = null;
  explore_points = [];
  chosen_step = -1;
  shown_basis = null;
  for (const id of ['explore-stopped', 'explore-suggestion', 'explore-use']) element(id)?.remove();
  const canvas = element('explore-chart');
  if (!canvas) return;
  canvas.getContext('2d')?.clearRect(0, 0, canvas.width, canvas.height);
  for (const name of ['tabindex', 'role', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow', 'aria-valuetext']) {
    canvas.removeAttribute(name);
  }
}

// After every update: the button takes the look of "Download charts as zip", and closes the
// panel when it is hidden with it; a run made for other data is cleared.
export function follow_draw_save() {
  if (shown_basis && run_basis().some((value, k) => value !== shown_basis[k])) clear_run();
  let button = element('explore-eps');
  if (!button) {
    button = added_element('button', { id: 'explore-eps', type: 'button' }, 'Explore eps');
    button.addEventListener('click', toggle_explorer);
    element('draw-save').after(button);
  }
  button.setAttribute('style', element('draw-save').getAttribute('style') ?? '');
  if (getComputedStyle(button).display === 'none') close_explorer();
}

function close_explorer() {
  clear_run();
  element('eps-explorer')?.remove();
}

function toggle_explorer() {
  if (element('eps-explorer')) {
    close_explorer();
    return;
  }
  const panel = added_element('div', {
    id: 'eps-explorer', role: 'region', 'aria-label': 'Explore eps',
    style: 'border: 1px solid #ccc; border-radius: 5px; padding: 8px; margin: 8px 0;',
  });
  const controls = added_element('div');
  for (const [key, value] of Object.entries(EXPLORE_DEFAULTS)) {
    const label = added_element('label', { style: 'margin-right: 8px;' }, `${key} `);
    label.appendChild(added_element('input', { id: `explore-${key}`, type: 'text', value, style: 'width: 50px;' }));
    controls.appendChild(label);
  }
  const run = added_element('button', { id: 'explore-run', type: 'button' }, 'Run');
  run.addEventListener('click', run_explorer);
  controls.appendChild(run);
  const holder = added_element('div', { style: 'position: relative; height: 320px;' });
  const canvas = added_element('canvas', {
    id: 'explore-chart',
    'aria-label': 'Number of patterns, patterns of two or more objects, objects left alone, ' +
      'agreement with the step before and best quality against eps; the arrow keys choose a step, Enter takes its eps',
  });
  canvas.addEventListener('keydown', choose_by_keyboard);
  holder.appendChild(canvas);
  panel.append(controls, holder);
  element('draw-save').parentElement.after(panel);
}

const explore_view = progress_view(
  { bar: 'explore-progress', stop: 'explore-stop' },
  (bar, stop) => element('explore-run').after(bar, stop), 'sweep_stop', 'Explore eps progress', 'Stop exploring eps',
  'tries', null, 'explore-run');

// A run that a later one replaced is not shown; the server has stopped it.
async function run_explorer() {
  const run = ++explore_runs;
  const basis = run_basis();
  const inputs = ['from', 'to', 'steps'].map((key) => element(`explore-${key}`).value);
  const watch = watch_progress('sweep_progress', explore_view);
  let answer;
  try {
    answer = await json_answer('sweep', inputs, { current: () => run === explore_runs });
  } finally {
    if (run === explore_runs) watch.end();
    else watch.end_quietly();
  }
  if (run !== explore_runs) return;
  if (!answer || !Array.isArray(answer.points) || !element('explore-chart')) return;
  const suggestion = answer.suggestion && typeof answer.suggestion === 'object' ? answer.suggestion : null;
  // The figures belong to the basis the run started from: a change made while it ran
  // clears them at the next update.
  draw_explorer(answer.points, suggestion);
  show_summary(answer, suggestion);
  shown_basis = basis;
}

// An eps as the eps field takes it: digits and a point, at most `digits` significant ones.
function eps_text(eps, digits = 3) {
  const decimals = Math.min(20, Math.max(0, digits - 1 - Math.floor(Math.log10(eps))));
  let text = eps.toFixed(decimals);
  if (text.includes('.')) text = text.replace(/0+$/, '').replace(/\.$/, '');
  return text;
}

// The eps text with the most significant digits, up to three, that the eps field shows whole.
function fitting_eps_text(eps) {
  const field = element('input3');
  const style = getComputedStyle(field);
  const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const context = document.createElement('canvas').getContext('2d');
  context.font = style.font;
  for (const digits of [3, 2]) {
    const text = eps_text(eps, digits);
    if (context.measureText(text).width <= room) return text;
  }
  return eps_text(eps, 1);
}

// As if the user had typed it and pressed Enter.
function commit_eps(text) {
  if (commit_field('input3', text)) send_update();
}

// ---- what the run came to ------------------------------------------------------------------

// Below the chart: where a stopped run stopped, and the stable run with its suggestion and
// the button that takes it.
function show_summary(answer, suggestion) {
  const panel = element('eps-explorer');
  for (const id of ['explore-stopped', 'explore-suggestion', 'explore-use']) element(id)?.remove();
  const line = (id, text) => {
    const block = document.createElement('div');
    block.id = id;
    block.setAttribute('role', 'status');
    block.style.cssText = 'margin: 4px 0;';
    block.textContent = text;
    panel.appendChild(block);
    return block;
  };
  if (answer.stopped && typeof answer.stopped_at === 'number') {
    line('explore-stopped', `stopped at eps ${eps_text(answer.stopped_at)}`);
  }
  if (!suggestion || typeof suggestion.eps !== 'number') {
    line('explore-suggestion', 'no run of neighbouring steps gives the same patterns of two or more objects');
    return;
  }
  const eps = eps_text(suggestion.eps);
  const count = Number(suggestion.patterns_of_two_or_more);
  const sentence = line('explore-suggestion', `eps ${eps_text(Number(suggestion.from))} to ${eps_text(Number(suggestion.to))} ` +
    `give the same ${count} patterns of two or more objects; suggested eps ${eps}`);
  const use = document.createElement('button');
  use.id = 'explore-use';
  use.type = 'button';
  use.textContent = `Use eps ${eps}`;
  use.style.cssText = 'margin-left: 8px;';
  use.addEventListener('click', () => commit_eps(eps));
  sentence.appendChild(use);
}

// ---- choosing a point with the keyboard -----------------------------------------------------

// The chart is a slider over the steps of the run: the arrow keys (and Home, End) choose a
// step, which shows as if hovered and is read out, and Enter takes its eps.
let explore_points = [];
let chosen_step = -1;

function describe_step(point) {
  const agreement = typeof point.agreement === 'number' ? `agreement ${point.agreement.toFixed(3)}` : 'first step';
  return `eps ${eps_text(Number(point.eps))}: ${point.patterns} patterns, ${point.patterns_of_two_or_more} of two ` +
    `or more objects, ${point.alone} objects alone, ${agreement}, best quality ${Number(point.quality).toFixed(4)}`;
}

function choose_step(step) {
  const canvas = element('explore-chart');
  if (!canvas || !explore_points.length) return;
  chosen_step = Math.min(explore_points.length - 1, Math.max(0, step));
  canvas.setAttribute('aria-valuenow', String(chosen_step));
  canvas.setAttribute('aria-valuetext', describe_step(explore_points[chosen_step]));
  if (explore_chart) {
    const active = explore_chart.data.datasets
      .map((dataset, datasetIndex) => ({ datasetIndex, index: chosen_step }))
      .filter(({ datasetIndex }) => {
        const data = explore_chart.data.datasets[datasetIndex].data;
        return data.length === explore_points.length && data[chosen_step].y !== null;
      });
    explore_chart.setActiveElements(active);
    explore_chart.tooltip?.setActiveElements(active, { x: 0, y: 0 });
    explore_chart.update();
  }
}

function choose_by_keyboard(event) {
  if (!explore_points.length) return;
  const moves = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1 };
  if (event.key in moves) choose_step(chosen_step < 0 ? 0 : chosen_step + moves[event.key]);
  else if (event.key === 'Home') choose_step(0);
  else if (event.key === 'End') choose_step(explore_points.length - 1);
  else if (event.key === 'Enter' && chosen_step >= 0) commit_eps(fitting_eps_text(Number(explore_points[chosen_step].eps)));
  else return;
  event.preventDefault();
}

// Ticks of a log axis at 1, 2 and 5 times the powers of ten between `min` and `max`.
function log_ticks(min, max) {
  const ticks = [];
  for (let power = Math.floor(Math.log10(min)); power <= Math.ceil(Math.log10(max)); power += 1) {
    for (const mantissa of [1, 2, 5]) {
      const value = Number((mantissa * 10 ** power).toPrecision(1));
      if (value >= min * (1 - 1e-9) && value <= max * (1 + 1e-9)) ticks.push({ value });
    }
  }
  return ticks;
}

function draw_explorer(points, suggestion) {
  if (explore_chart) explore_chart.destroy();
  explore_chart = null;
  explore_points = points;
  chosen_step = -1;
  const canvas = element('explore-chart');
  canvas.setAttribute('tabindex', '0');
  canvas.setAttribute('role', 'slider');
  canvas.setAttribute('aria-valuemin', '0');
  canvas.setAttribute('aria-valuemax', String(Math.max(0, points.length - 1)));
  canvas.removeAttribute('aria-valuenow');
  canvas.setAttribute('aria-valuetext', points.length ? 'no step chosen' : 'no steps');
  if (!window.Chart) return;
  const value = (point, key) => (typeof point[key] === 'number' && (key !== 'patterns' && key !== 'patterns_of_two_or_more' || point[key] > 0)
    ? point[key] : null);
  const series = (key) => points.map((point) => ({ x: Number(point.eps), y: value(point, key) }));
  const line = (label, key, colour, axis = key) => ({
    label, data: series(key), yAxisID: axis, borderColor: colour, backgroundColor: colour, pointRadius: 3, spanGaps: false,
  });
  const datasets = [
    line('number of patterns', 'patterns', 'MediumPurple'),
    line('patterns of two or more objects', 'patterns_of_two_or_more', 'DarkOrange', 'patterns'),
    line('objects left alone', 'alone', 'LightSkyBlue'),
    line('agreement with the step before', 'agreement', 'Gray'),
    line('best quality', 'quality', 'SeaGreen'),
  ];
  if (suggestion && Number.isInteger(suggestion.first) && Number.isInteger(suggestion.last)) {
    // The stable run: a broad band under the line of patterns of two or more objects.
    datasets.push({
      label: 'stable run',
      data: points.slice(suggestion.first, suggestion.last + 1)
        .map((point) => ({ x: Number(point.eps), y: value(point, 'patterns_of_two_or_more') })),
      yAxisID: 'patterns',
      borderColor: 'rgba(255, 140, 0, 0.3)',
      backgroundColor: 'rgba(255, 140, 0, 0.3)',
      borderWidth: 14,
      pointRadius: 0,
      order: 10,
    });
  }
  const log_axis = (extra) => ({
    type: 'logarithmic',
    afterBuildTicks: (axis) => { axis.ticks = log_ticks(axis.min, axis.max); },
    ticks: { autoSkip: false, callback: (tick) => String(Number(Number(tick).toPrecision(3))) },
    ...extra,
  });
  explore_chart = new window.Chart(canvas, {
    type: 'line',
    data: { datasets },
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      scales: {
        x: log_axis({ title: { display: true, text: 'eps' } }),
        patterns: log_axis({ position: 'left', min: 1, title: { display: true, text: 'patterns' } }),
        alone: {
          type: 'linear', position: 'right', beginAtZero: true,
          title: { display: true, text: 'objects left alone' }, grid: { drawOnChartArea: false },
        },
        agreement: {
          type: 'linear', position: 'right', max: 1,
          title: { display: true, text: 'agreement' }, grid: { drawOnChartArea: false },
        },
        quality: {
          type: 'linear', position: 'right',
          title: { display: true, text: 'best quality' }, grid: { drawOnChartArea: false },
        },
      },
      plugins: { title: { display: true, text: 'Click a point, or choose one with the arrow keys and Enter, to take its eps' } },
      onClick: (event, elements, chart) => {
        if (!elements.length) return;
        const { datasetIndex, index } = elements[0];
        commit_eps(fitting_eps_text(Number(chart.data.datasets[datasetIndex].data[index].x)));
      },
    },
  });
}
