// The workbench page's own script, loaded as a module: it starts watching the controls.
// The modules beside it: page_controls.js (the watched values), page_update.js (requests
// and how answers apply), page_progress.js (progress of long tasks), page_explore.js
// ("Explore eps"), page_charts.js (the chart cards), page_plot.js (a chart of many traces),
// page_find.js ("Find object"), page_means.js (the "pattern means" chart).
import { watch_controls } from './page_controls.js';
import { send_archive, send_gate, send_toggle, send_update } from './page_update.js';

watch_controls({ gate: send_gate, update: send_update, toggle: send_toggle, archive: send_archive });
