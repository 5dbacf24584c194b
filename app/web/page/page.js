// The workbench page's own script, loaded as a module: it wires the modules together and
// starts watching the controls.
// The modules beside it: page_controls.js (the watched values), page_update.js (requests
// and how answers apply), page_progress.js (progress of long tasks), page_explore.js
// ("Explore eps"), page_charts.js (the chart cards), page_plot.js (a chart of many traces),
// page_find.js ("Find object"), page_means.js (the "pattern means" chart).
import { hook_charts } from './page_charts.js';
import { watch_controls } from './page_controls.js';
import { set_find_cards } from './page_find.js';
import { set_means } from './page_means.js';
import { send_archive, send_gate, send_toggle, send_update } from './page_update.js';

// "Find object" and the pattern means follow the cards: a new set clears the means and is
// indexed for finding; the means are drawn once the cards near the view are, and again at a
// new width.
hook_charts({
  cards_arrived: (cards) => {
    set_means([]);
    set_find_cards(cards);
  },
  near_cards_drawn: set_means,
  width_changed: set_means,
});

watch_controls({ gate: send_gate, update: send_update, toggle: send_toggle, archive: send_archive });
