// The "Explore eps" panel: clusters the loaded values over a range of eps on the server
// and draws what came of it; a click on a point makes that eps the eps of the workbench.
import { commit_field } from './page_controls.js';
import { progress_view, watch_progress } from './page_progress.js';
import { post, send_update, show_failure, failure_text, UNREACHABLE } from './page_update.js';

const element = (id) => document.getElementById(id);

// "Explore eps" stands after "Download charts as zip" and is shown with it. It opens a
// panel that clusters the loaded values over a range of eps and draws what came of it;
// a click on a point makes that eps the eps of the workbench.
const EXPLORE_DEFAULTS = { from: '0.01', to: '0.5', steps: '25' };
let explore_runs = 0;
let explore_chart = null;

export function follow_draw_save() {
  let button = element('explore-eps');
  if (!button) {
    button = document.createElement('button');
    button.id = 'explore-eps';
    button.type = 'button';
    button.textContent = 'Explore eps';
    button.addEventListener('click', toggle_explorer);
    element('draw-save').after(button);
  }
  button.setAttribute('style', element('draw-save').getAttribute('style') ?? '');
  if (getComputedStyle(button).display === 'none') close_explorer();
}

function close_explorer() {
  if (explore_chart) explore_chart.destroy();
  explore_chart = null;
  element('eps-explorer')?.remove();
}

function toggle_explorer() {
  if (element('eps-explorer')) {
    close_explorer();
    return;
  }
  const panel = document.createElement('div');
  panel.id = 'eps-explorer';
  panel.setAttribute('role', 'region');
  panel.setAttribute('aria-label', 'Explore eps');
  panel.style.cssText = 'border: 1px solid #ccc; border-radius: 5px; padding: 8px; margin: 8px 0;';
  const controls = document.createElement('div');
  for (const [key, value] of Object.entries(EXPLORE_DEFAULTS)) {
    const label = document.createElement('label');
    label.textContent = `${key} `;
    label.style.cssText = 'margin-right: 8px;';
    const field = document.createElement('input');
    field.id = `explore-${key}`;
    field.type = 'text';
    field.value = value;
    field.style.cssText = 'width: 50px;';
    label.appendChild(field);
    controls.appendChild(label);
  }
  const run = document.createElement('button');
  run.id = 'explore-run';
  run.type = 'button';
  run.textContent = 'Run';
  run.addEventListener('click', run_explorer);
  controls.appendChild(run);
  const holder = document.createElement('div');
  holder.style.cssText = 'position: relative; height: 320px;';
  const canvas = document.createElement('canvas');
  canvas.id = 'explore-chart';
  canvas.setAttribute('aria-label', 'Number of patterns, objects left alone and best quality against eps');
  holder.appendChild(canvas);
  panel.append(controls, holder);
  element('draw-save').parentElement.after(panel);
}

const explore_view = progress_view(
  { bar: 'explore-progress', stop: 'explore-stop' },
  (bar, stop) => element('explore-run').after(bar, stop), 'sweep_stop', 'Explore eps progress', 'Stop exploring eps');

// A run that a later one replaced is not shown; the server has stopped it.
async function run_explorer() {
  const run = ++explore_runs;
  const inputs = ['from', 'to', 'steps'].map((key) => element(`explore-${key}`).value);
  const watch = watch_progress('sweep_progress', explore_view);
  let answer;
  try {
    const response = await post('sweep', inputs);
    if (run !== explore_runs) return;
    if (!response.ok) {
      show_failure(await failure_text(response));
      return;
    }
    answer = await response.json();
  } catch (failure) {
    if (run === explore_runs) show_failure(UNREACHABLE);
    return;
  } finally {
    if (run === explore_runs) watch.end();
    else watch.end_quietly();
  }
  if (!answer || !Array.isArray(answer.points) || !element('explore-chart')) return;
  draw_explorer(answer.points);
}

// An eps as the eps field takes it: digits and a point, three significant digits.
function eps_text(eps) {
  const decimals = Math.min(20, Math.max(1, 2 - Math.floor(Math.log10(eps))));
  const text = eps.toFixed(decimals).replace(/0+$/, '');
  return text.endsWith('.') ? text + '0' : text;
}

// As if the user had typed it and pressed Enter.
function commit_eps(eps) {
  if (commit_field('input3', eps_text(eps))) send_update();
}

function draw_explorer(points) {
  if (explore_chart) explore_chart.destroy();
  explore_chart = null;
  if (!window.Chart) return;
  const series = (key) => points.map((point) => ({ x: Number(point.eps), y: Number(point[key]) }));
  const line = (label, key, colour) => ({
    label, data: series(key), yAxisID: key, borderColor: colour, backgroundColor: colour, pointRadius: 3,
  });
  explore_chart = new window.Chart(element('explore-chart'), {
    type: 'line',
    data: {
      datasets: [
        line('number of patterns', 'patterns', 'MediumPurple'),
        line('objects left alone', 'alone', 'LightSkyBlue'),
        line('best quality', 'quality', 'SeaGreen'),
      ],
    },
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      scales: {
        x: { type: 'logarithmic', title: { display: true, text: 'eps' } },
        patterns: { type: 'logarithmic', position: 'left', title: { display: true, text: 'patterns' } },
        alone: {
          type: 'linear', position: 'right', beginAtZero: true,
          title: { display: true, text: 'objects left alone' }, grid: { drawOnChartArea: false },
        },
        quality: {
          type: 'linear', position: 'right',
          title: { display: true, text: 'best quality' }, grid: { drawOnChartArea: false },
        },
      },
      plugins: { title: { display: true, text: 'Click a point to take its eps' } },
      onClick: (event, elements) => {
        if (elements.length) commit_eps(points[elements[0].index].eps);
      },
    },
  });
}
