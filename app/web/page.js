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
      if (!response.ok) return;
      answer = await response.json();
    } catch (failure) {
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
        if (!response.ok) return;
        answer = await response.json();
      } catch (failure) {
        return;
      } finally {
        watch.end();
      }
      if (!answer || !Array.isArray(answer.outputs) || answer.outputs.length !== UPDATE_OUTPUTS.length) return;
      UPLOAD_AREAS.forEach((id, k) => {
        if (uploads[id] === sent_uploads[id] && Array.isArray(answer.tokens)) {
          tokens[id] = typeof answer.tokens[k] === 'string' ? answer.tokens[k] : null;
        }
      });
      export_numbering = answer.numbering ?? null;
      apply_answer(UPDATE_OUTPUTS
        .map(([id, property], i) => [id, property, answer.outputs[i]])
        .filter(([id]) => commits[id] === sent[id]));
    });
  }

  // ---- progress of a calculation ----------------------------------------------------------

  const PROGRESS_INTERVAL_MS = 500;

  // Asks about twice a second how far a calculation has come, until end() is called, and
  // shows a bar with a "Stop" button after "Calculate patterns" while one runs.
  function watch_progress() {
    let ended = false;
    let timer = null;
    const ask = async () => {
      timer = null;
      let report;
      try {
        const response = await post('progress', []);
        report = response.ok ? await response.json() : null;
      } catch (failure) {
        report = null;
      }
      if (ended) return;
      if (report && report.running) show_progress(report);
      else hide_progress();
      timer = setTimeout(ask, PROGRESS_INTERVAL_MS);
    };
    timer = setTimeout(ask, PROGRESS_INTERVAL_MS);
    return {
      end() {
        ended = true;
        if (timer !== null) clearTimeout(timer);
        hide_progress();
      },
    };
  }

  function show_progress(report) {
    let bar = element('calculation-progress');
    if (!bar) {
      bar = document.createElement('div');
      bar.id = 'calculation-progress';
      bar.setAttribute('role', 'progressbar');
      bar.setAttribute('aria-label', 'Calculation progress');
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
      stop.id = 'calculation-stop';
      stop.type = 'button';
      stop.textContent = 'Stop';
      stop.setAttribute('aria-label', 'Stop the calculation');
      stop.addEventListener('click', () => {
        stop.disabled = true;
        post('stop', []).catch(() => {});
      });
      element('calculate').after(bar, stop);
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
  }

  function hide_progress() {
    element('calculation-progress')?.remove();
    element('calculation-stop')?.remove();
  }

  function send_archive(count) {
    return enqueue(async () => {
      let archive;
      try {
        const response = await post('func', [count]);
        if (!response.ok) return;
        archive = await response.blob();
      } catch (failure) {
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
