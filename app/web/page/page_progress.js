// Progress of a long task on the server: a bar with a "Stop" button, shown while a
// calculation, a run over eps or the chart archive is on its way, from the reports it asks
// for about twice a second. A report names its kind ("calculation" or "archive"; none
// means a calculation), so that each bar shows only its own task.
import { element } from './page_dom.js';
import { post } from './page_net.js';

const PROGRESS_INTERVAL_MS = 500;

// A progress bar with a "Stop" button, shown while a task runs: `place(bar, stop)` puts
// them into the page, `stop_reaction` is the request that stops the task, `unit` names
// what it counts, `kind` the reports it shows (null: every report). Once the bar goes, a
// "Stop" that was pressed or held the focus hands the focus to the button `return_focus`
// names, so that a keyboard user is not left on the page body.
export function progress_view(ids, place, stop_reaction, label, stop_label, unit = 'tries', kind = null,
                              return_focus = null) {
  let stop_pressed = false;
  const accepts = (report) => kind === null || (report.kind ?? 'calculation') === kind;
  const show = (report) => {
    let bar = element(ids.bar);
    if (!bar) {
      bar = document.createElement('div');
      bar.id = ids.bar;
      bar.setAttribute('role', 'progressbar');
      bar.setAttribute('aria-label', label);
      bar.setAttribute('aria-valuemin', '0');
      bar.style.cssText = 'display: inline-block; position: relative; width: 260px; height: 20px; ' +
        'margin: 0 8px; border: 1px solid #888; border-radius: 3px; vertical-align: middle; ' +
        'font-size: 12px; line-height: 20px; text-align: center; overflow: hidden;';
      const fill = document.createElement('div');
      fill.style.cssText = 'position: absolute; left: 0; top: 0; bottom: 0; width: 0; background: #9cc8f0;';
      const text = document.createElement('span');
      text.style.cssText = 'position: relative;';
      bar.append(fill, text);
      const stop = document.createElement('button');
      stop.id = ids.stop;
      stop.type = 'button';
      stop.textContent = 'Stop';
      stop.setAttribute('aria-label', stop_label);
      stop.addEventListener('click', () => {
        stop_pressed = true;
        stop.disabled = true;
        post(stop_reaction, []).catch(() => {});
      });
      place(bar, stop);
    }
    const try_times = Math.max(0, Number(report.try_times) || 0);
    const tries_done = Math.max(0, Number(report.tries_done) || 0);
    const fraction = Math.min(1, Math.max(0, Number(report.fraction) || 0));
    const elapsed = Math.max(0, Number(report.elapsed) || 0);
    const summary = `${tries_done} of ${try_times} ${unit}, ${elapsed.toFixed(1)} s`;
    bar.setAttribute('aria-valuemax', String(try_times));
    bar.setAttribute('aria-valuenow', (fraction * try_times).toFixed(2));
    bar.setAttribute('aria-valuetext', summary);
    bar.firstChild.style.width = `${(fraction * 100).toFixed(1)}%`;
    bar.lastChild.textContent = summary;
  };
  const hide = () => {
    const stop = element(ids.stop);
    const refocus = stop_pressed || (stop !== null && stop === document.activeElement);
    stop_pressed = false;
    element(ids.bar)?.remove();
    stop?.remove();
    if (refocus) element(return_focus)?.focus();
  };
  return { show, hide, accepts };
}

const calculation_view = progress_view(
  { bar: 'calculation-progress', stop: 'calculation-stop' },
  (bar, stop) => element('calculate').after(bar, stop), 'stop', 'Calculation progress', 'Stop the calculation',
  'tries', 'calculation', 'calculate');

// The chart archive's images done out of the number of cards, after "Download charts as zip".
export const archive_view = progress_view(
  { bar: 'archive-progress', stop: 'archive-stop' },
  (bar, stop) => element('draw-save').after(bar, stop), 'stop', 'Chart archive progress', 'Stop the chart archive',
  'images', 'archive', 'draw-save');

// Asks `reaction` about twice a second how far a calculation has come, until end() is
// called, and shows it in `view` while one runs.
export function watch_progress(reaction = 'progress', view = calculation_view) {
  let ended = false;
  let timer = null;
  const ask = async () => {
    timer = null;
    let report;
    try {
      const response = await post(reaction, []);
      report = response.ok ? await response.json() : null;
    } catch (failure) {
      report = null;
    }
    if (ended) return;
    if (report && report.running && view.accepts(report)) view.show(report);
    else view.hide();
    timer = setTimeout(ask, PROGRESS_INTERVAL_MS);
  };
  timer = setTimeout(ask, PROGRESS_INTERVAL_MS);
  return {
    end() {
      this.end_quietly();
      view.hide();
    },
    // Stops asking and leaves the view to a later watch.
    end_quietly() {
      ended = true;
      if (timer !== null) clearTimeout(timer);
    },
  };
}
