// The workbench page's own script, loaded as a module: it wires the modules together and
// starts watching the controls.
// The modules stand in floors, each importing only from the floors below it; a lower module
// that must let a higher one follow what it does offers a hook, and this file sets it.
//   page_dom.js (elements), page_cards.js (a chart card's values), page_trace_path.js (one
//     trace as a path);
//   page_net.js (requests, their queue and the failure line), page_controls.js (the watched
//     values), page_plot.js (a chart of many traces; its worker is page_traces.js);
//   page_progress.js (progress of long tasks), page_charts.js (the chart cards);
//   page_find.js ("Find object"), page_means.js (the "pattern means" chart),
//     page_answer.js (how an answer applies);
//   page_update.js (the requests of the controls, and their answers);
//   page_explore.js ("Explore eps"), page_history.js (undo, redo, the history, sessions).
import { hook_charts } from './page_charts.js';
import { watch_controls } from './page_controls.js';
import { follow_draw_save } from './page_explore.js';
import { offer_sessions, show_history, watch_history } from './page_history.js';
import { set_find_cards } from './page_find.js';
import { set_means } from './page_means.js';
import { hook_update, send_archive, send_gate, send_toggle, send_update } from './page_update.js';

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
// The "Explore eps" button follows "Download charts as zip" after every update, and the
// history follows the answer; once the gate opens, the sessions kept are offered.
hook_update({
  after_update: (answer) => {
    follow_draw_save();
    show_history(answer);
  },
  after_gate: offer_sessions,
});
watch_history();

watch_controls({ gate: send_gate, update: send_update, toggle: send_toggle, archive: send_archive });
