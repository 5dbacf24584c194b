// The workbench page's own script. It watches the controls, sends one of four reactions
// when the user changes what a control holds, and applies the answer: a list of
// (element, property, value) in order. A failed answer changes nothing. Everything an
// answer carries goes into the page as text (textContent, createTextNode, setAttribute),
// never as markup.
'use strict';

(() => {
  const element = (id) => document.getElementById(id);

  // What each answer sets, in the order of its outputs.
  const GATE_OUTPUTS = [
    ['password-div', 'style'], ['load-data', 'style'], ['load-patterns', 'style'],
  ];
  const TOGGLE_OUTPUTS = [['wrapper-list', 'style'], ['patternlist-button', 'label']];
  const UPDATE_OUTPUTS = [
    ['union-div', 'style'], ['params-div', 'style'], ['input5-div', 'style'],
    ['input6-div', 'style'], ['calculate', 'style'], ['patternlist-button', 'style'],
    ['draw', 'style'], ['draw-save', 'style'], ['wrapper', 'style'],
    ['wrapper', 'status'], ['wrapper-list', 'list'], ['wrapper-charts', 'charts'],
    ['input1', 'value'], ['input2', 'value'],
  ];

  const TEXT_FIELDS = ['password-input', 'input1', 'input2', 'input3', 'input4', 'input_t'];
  const CHOICE_LISTS = ['input5', 'input6'];
  const UPLOAD_AREAS = ['load-data', 'load-patterns'];
  const LINK_ATTRIBUTES = ['id', 'href', 'download', 'target'];

  // The watched values: a field's value (null until it first holds one), a choice, an
  // upload area's data URL (null before its first file), a button's clicks since load.
  const values = {};
  // How often the user has committed each field; an answer to a request sent before the
  // latest commit must not write over what the user gave the field since.
  const commits = {};
  const uploads = { 'load-data': null, 'load-patterns': null };
  // The server's name for an area's content once it holds it: sent instead of the content.
  const tokens = { 'load-data': null, 'load-patterns': null };
  const clicks = {
    button_entire_sample: 0, calculate: 0, draw: 0, 'patternlist-button': 0, 'draw-save': 0,
  };

  // ---- requests -------------------------------------------------------------------------

  function post(name, inputs, extras = {}) {
    return fetch('/reaction/' + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ inputs, ...extras }),
      credentials: 'same-origin',
    });
  }

  // Sends one reaction and applies its outputs; any failure leaves the page as it is.
  // `current`, when given, tells whether the answer still belongs to the latest request of
  // its kind: gate and toggle requests are not queued, and their answers may cross.
  async function call(name, inputs, outputs, current = () => true) {
    let answer;
    try {
      const response = await post(name, inputs);
      if (!response.ok) {
        if (current()) show_failure(await failure_text(response));
        return;
      }
      answer = await response.json();
    } catch (failure) {
      if (current()) show_failure(UNREACHABLE);
      return;
    }
    if (!answer || !Array.isArray(answer.outputs) || answer.outputs.length !== outputs.length) return;
    if (!current()) return;
    apply_answer(outputs.map(([id, property], i) => [id, property, answer.outputs[i]]));
  }

  // Updates and archive builds go out one at a time, in the order the user acted, each
  // carrying the values of the moment it is sent (so after the answers before it).
  let queue = Promise.resolve();
  function enqueue(task) {
    queue = queue.then(task).catch(() => {});
    return queue;
  }

  let gate_requests = 0;
  function send_gate() {
    const request = ++gate_requests;
    return call('check_password', [values['password-input']], GATE_OUTPUTS, () => request === gate_requests);
  }

  function send_toggle(count) {
    return call('show_list_func', [count], TOGGLE_OUTPUTS, () => count === clicks['patternlist-button']);
  }

  // An upload the server holds already goes as its token; `with_contents` sends every
  // content itself, for a server that no longer knows a token.
  function update_inputs(with_contents) {
    const upload = (id) => (!with_contents && tokens[id] ? null : uploads[id]);
    return [
      upload('load-data'), upload('load-patterns'),
      values.input1, values.input2, clicks.button_entire_sample,
      values.input3, values.input4, values.input_t,
      values.input5, values.input6,
      clicks.calculate, clicks.draw,
    ];
  }

  function update_extras(with_contents) {
    const token = (id) => (!with_contents && tokens[id] ? tokens[id] : null);
    return {
      tokens: [token('load-data'), token('load-patterns')],
      shown: [shown_set, shown_export.numbering],
    };
  }

  // Sends the update and applies its answer. A field committed while it was on its way
  // keeps the user's text: the next update, already queued, carries it. While it is on its
  // way, the progress of a calculation shows.
  function send_update() {
    return enqueue(async () => {
      const sent = { ...commits };
      const sent_uploads = { ...uploads };
      const watch = watch_progress();
      let answer;
      try {
        let response = await post('pattern_func', update_inputs(false), update_extras(false));
        if (response.status === 409) {
          tokens['load-data'] = tokens['load-patterns'] = null;
          response = await post('pattern_func', update_inputs(true), update_extras(true));
        }
        if (!response.ok) {
          show_failure(await failure_text(response));
          return;
        }
        answer = await response.json();
      } catch (failure) {
        show_failure(UNREACHABLE);
        return;
      } finally {
        watch.end();
      }
      if (!answer || !Array.isArray(answer.outputs) || answer.outputs.length !== UPDATE_OUTPUTS.length) return;
      clear_failure();
      UPLOAD_AREAS.forEach((id, k) => {
        if (uploads[id] === sent_uploads[id] && Array.isArray(answer.tokens)) {
          tokens[id] = typeof answer.tokens[k] === 'string' ? answer.tokens[k] : null;
        }
      });
      export_numbering = answer.numbering ?? null;
      apply_answer(UPDATE_OUTPUTS
        .map(([id, property], i) => [id, property, answer.outputs[i]])
        .filter(([id]) => commits[id] === sent[id]));
      set_quality(answer.quality);
      follow_draw_save();
    });
  }

  // ---- progress of a calculation ----------------------------------------------------------

  const PROGRESS_INTERVAL_MS = 500;

  // A progress bar with a "Stop" button, shown while a calculation runs: `place(bar, stop)`
  // puts them into the page, `stop_reaction` is the request that stops the calculation.
  function progress_view(ids, place, stop_reaction, label, stop_label) {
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
          stop.disabled = true;
          post(stop_reaction, []).catch(() => {});
        });
        place(bar, stop);
      }
      const try_times = Math.max(0, Number(report.try_times) || 0);
      const tries_done = Math.max(0, Number(report.tries_done) || 0);
      const fraction = Math.min(1, Math.max(0, Number(report.fraction) || 0));
      const elapsed = Math.max(0, Number(report.elapsed) || 0);
      const summary = `${tries_done} of ${try_times} tries, ${elapsed.toFixed(1)} s`;
      bar.setAttribute('aria-valuemax', String(try_times));
      bar.setAttribute('aria-valuenow', (fraction * try_times).toFixed(2));
      bar.setAttribute('aria-valuetext', summary);
      bar.firstChild.style.width = `${(fraction * 100).toFixed(1)}%`;
      bar.lastChild.textContent = summary;
    };
    const hide = () => {
      element(ids.bar)?.remove();
      element(ids.stop)?.remove();
    };
    return { show, hide };
  }

  const calculation_view = progress_view(
    { bar: 'calculation-progress', stop: 'calculation-stop' },
    (bar, stop) => element('calculate').after(bar, stop), 'stop', 'Calculation progress', 'Stop the calculation');

  // Asks `reaction` about twice a second how far a calculation has come, until end() is
  // called, and shows it in `view` while one runs.
  function watch_progress(reaction = 'progress', view = calculation_view) {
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
      if (report && report.running) view.show(report);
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

  // ---- why an action failed ----------------------------------------------------------------

  // One line just above the status area: the last failure's message, as text. The next
  // failure replaces it, the next successful update removes it.
  const FAILURE_TEXT_MAX = 500;
  const UNREACHABLE = 'the server cannot be reached';

  async function failure_text(response) {
    let text = '';
    try {
      text = (await response.text()).trim();
    } catch (failure) {
      text = '';
    }
    if (!text) text = `the request failed (HTTP ${response.status})`;
    return text.length > FAILURE_TEXT_MAX ? text.slice(0, FAILURE_TEXT_MAX) + '…' : text;
  }

  function show_failure(text) {
    let line = element('failure-message');
    if (!line) {
      line = document.createElement('div');
      line.id = 'failure-message';
      line.setAttribute('role', 'alert');
      line.style.cssText = 'color: #b00020; margin: 4px 0;';
      element('wrapper').before(line);
    }
    line.textContent = text;
  }

  const clear_failure = () => element('failure-message')?.remove();

  function send_archive(count) {
    return enqueue(async () => {
      let archive;
      try {
        const response = await post('func', [count]);
        if (!response.ok) {
          show_failure(await failure_text(response));
          return;
        }
        archive = await response.blob();
      } catch (failure) {
        show_failure(UNREACHABLE);
        return;
      }
      save_file(element('download-charts'), 'charts.zip', archive);
    });
  }

  // The download receiver: a transient link inside it makes the browser save the bytes.
  function save_file(receiver, name, blob) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.download = name;
    link.href = url;
    receiver.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }

  // ---- applying answers -----------------------------------------------------------------

  const setters = {
    style: set_style,
    label: (target, text) => { target.textContent = String(text ?? ''); },
    value: set_value,
    status: set_status,
    list: set_list,
    charts: set_charts,
  };

  function apply_answer(changes) {
    for (const [id, property, value] of changes) {
      const target = element(id);
      if (!target || !setters[property]) continue;
      try {
        setters[property](target, value);
      } catch (failure) {
        console.error(`cannot set ${property} of ${id}:`, failure);
      }
    }
  }

  // A style replaces the whole inline style.
  function set_style(target, style) {
    target.removeAttribute('style');
    for (const [key, value] of Object.entries(style || {})) target.style[key] = String(value);
  }

  // A value written by an answer is the field's value: it sends nothing.
  function set_value(field, text) {
    field.value = text ?? '';
    values[field.id] = text ?? null;
  }

  function status_node(node) {
    if (!node) return null;
    if (node.type === 'text') return document.createTextNode(String(node.text ?? ''));
    if (node.type === 'br') return document.createElement('br');
    if (node.type === 'a') {
      const link = document.createElement('a');
      const attributes = node.attributes || {};
      for (const name of LINK_ATTRIBUTES) {
        if (!Object.prototype.hasOwnProperty.call(attributes, name)) continue;
        const value = String(attributes[name]);
        if (name === 'href' && !value.startsWith('data:')) continue;
        link.setAttribute(name, value);
      }
      link.textContent = String(node.text ?? '');
      return link;
    }
    return null;
  }

  // The export link's address is left out of an answer when the page holds it already:
  // the numbering it shows is the one in force.
  let export_numbering = null;
  const shown_export = { numbering: null, href: null };

  function set_status(block, nodes) {
    const content = document.createDocumentFragment();
    for (const node of nodes || []) {
      const child = status_node(node);
      if (!child) continue;
      if (child.tagName === 'A') {
        if (!child.hasAttribute('href') && shown_export.href !== null && export_numbering === shown_export.numbering) {
          child.setAttribute('href', shown_export.href);
        }
        shown_export.href = child.getAttribute('href');
        shown_export.numbering = shown_export.href === null ? null : export_numbering;
      }
      content.appendChild(child);
    }
    block.replaceChildren(content);
  }

  function set_list(block, lines) {
    const content = document.createDocumentFragment();
    for (const line of lines || []) {
      const row = document.createElement('div');
      row.textContent = String(line);
      content.appendChild(row);
    }
    block.replaceChildren(content);
  }

  // ---- the quality of the division ------------------------------------------------------------

  // One line after the pattern list while the answer gives a quality.
  function set_quality(text) {
    let line = element('division-quality');
    if (typeof text !== 'string') {
      line?.remove();
      return;
    }
    if (!line) {
      line = document.createElement('div');
      line.id = 'division-quality';
      line.setAttribute('role', 'status');
      line.setAttribute('aria-label', 'Quality of the division');
      line.style.cssText = 'margin: 4px 0;';
      element('wrapper-list').after(line);
    }
    line.textContent = text;
  }

  // ---- exploring eps ----------------------------------------------------------------------------

  // "Explore eps" stands after "Download charts as zip" and is shown with it. It opens a
  // panel that clusters the loaded values over a range of eps and draws what came of it;
  // a click on a point makes that eps the eps of the workbench.
  const EXPLORE_DEFAULTS = { from: '0.01', to: '0.5', steps: '25' };
  let explore_runs = 0;
  let explore_chart = null;

  function follow_draw_save() {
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
    const field = element('input3');
    const text = eps_text(eps);
    if (text === (values.input3 ?? '')) return;
    field.value = text;
    values.input3 = text;
    commits.input3 = (commits.input3 ?? 0) + 1;
    send_update();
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

  // ---- chart cards ----------------------------------------------------------------------

  // Every update answer carries the number of the stored set of cards, and the cards
  // themselves unless the page shows that set already ({id} alone); a set already on show
  // is not drawn again.
  let shown_charts = [];
  let shown_set = null;

  function set_charts(block, charts) {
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

  // ---- watching the controls ------------------------------------------------------------

  // A field's text becomes its value on Enter or when the field loses focus; a value that
  // differs from the one before sends.
  function watch_field(id, send) {
    const field = element(id);
    const commit = () => {
      const text = field.value;
      if (text === (values[id] ?? '')) return;
      values[id] = text;
      commits[id] = (commits[id] ?? 0) + 1;
      send();
    };
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing) commit();
    });
    field.addEventListener('change', commit);
    field.addEventListener('blur', commit);
  }

  function watch_choice(id, send) {
    const list = element(id);
    list.addEventListener('change', () => {
      if (list.value === values[id]) return;
      values[id] = list.value;
      send();
    });
  }

  function watch_button(id, send) {
    element(id).addEventListener('click', () => {
      clicks[id] += 1;
      send(clicks[id]);
    });
  }

  // An upload area opens the file chooser on a click and takes a dropped file; the file's
  // data URL is its new content, which sends when it differs from the content before.
  function watch_upload(id, send) {
    const area = element(id);
    const chooser = area.querySelector('input[type="file"]');
    let taken = 0;  // a file read after a later one was taken is not the area's content
    const take = (file) => {
      if (!file) return;
      const ticket = ++taken;
      const reader = new FileReader();
      reader.addEventListener('load', () => {
        if (ticket !== taken) return;
        const content = reader.result;
        if (typeof content !== 'string' || content === uploads[id]) return;
        uploads[id] = content;
        tokens[id] = null;
        send();
      });
      reader.readAsDataURL(file);
    };
    area.addEventListener('click', (event) => {
      if (event.target !== chooser) chooser.click();
    });
    chooser.addEventListener('change', () => {
      take(chooser.files[0]);
      chooser.value = '';  // choosing the same file again is a new choice
    });
    area.addEventListener('dragover', (event) => {
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
    area.addEventListener('drop', (event) => {
      event.preventDefault();
      take(event.dataTransfer.files[0]);
    });
  }

  // A file dropped beside the areas must not make the browser leave the page.
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => event.preventDefault());

  // Every load starts from the page's own initial values, whatever the browser remembers
  // of the fields from before a reload.
  for (const id of TEXT_FIELDS) {
    const field = element(id);
    field.value = field.defaultValue;
    values[id] = field.hasAttribute('value') ? field.defaultValue : null;
  }
  for (const id of CHOICE_LISTS) {
    const list = element(id);
    for (const option of list.options) option.selected = option.defaultSelected;
    values[id] = list.value;
  }

  watch_field('password-input', send_gate);
  for (const id of ['input1', 'input2', 'input3', 'input4', 'input_t']) watch_field(id, send_update);
  for (const id of CHOICE_LISTS) watch_choice(id, send_update);
  for (const id of UPLOAD_AREAS) watch_upload(id, send_update);
  for (const id of ['button_entire_sample', 'calculate', 'draw']) watch_button(id, send_update);
  watch_button('patternlist-button', send_toggle);
  watch_button('draw-save', send_archive);
})();
