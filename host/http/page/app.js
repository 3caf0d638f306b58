// SPDX-License-Identifier: MIT
// The commissioning page of tessal-host. Every text that comes from the project, the line or the
// server is put into the page with textContent, never as markup.
'use strict';

(function () {
  // The bus monitor keeps as many frames as the host does (its ring of 400, docs/HOST.md), so
  // that a page opened later shows the same rows.
  const TRACE_KEEP = 400;
  const UPDATES_KEEP = 2000;

  const state = {
    token: sessionStorage.getItem('tessal-token') || '',
    info: { writes: false, tokenForReads: false, trends: false, historySeconds: 600 },
    rows: [],          // per variable: its row's cells
    labels: [],        // the labels the table was built for
    vars: [],          // the last values event's variables
    trends: new Map(), // label -> { chart, data, box }
    trace: [],
    paused: false,
    unseen: 0,
    lastSeq: 0,        // the newest frame this view has had
    newStream: true,   // the next trace event is the first of an event stream
    skippedFast: 0,    // frames the host left out of an event: the line is faster than the view
    skippedAway: 0,    // frames that came while the view had no stream
    filter: '',
    stations: new Set(),
    line: { chart: null, data: [] },
    tokenWaiters: [],
  };
  // For the tests and the benchmark: [pass, pass end (ms), shown (ms)] of the last updates.
  window.tessalUpdates = [];

  const $ = (id) => document.getElementById(id);
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function clock(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    const p = (n, w) => String(n).padStart(w, '0');
    return p(d.getHours(), 2) + ':' + p(d.getMinutes(), 2) + ':' + p(d.getSeconds(), 2) + '.' +
      p(d.getMilliseconds(), 3);
  }
  function headers(extra) {
    const h = Object.assign({}, extra || {});
    if (state.token) h.Authorization = 'Bearer ' + state.token;
    return h;
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const hasDygraph = () => typeof window.Dygraph === 'function';

  // ---- the token ----
  function askToken(note) {
    $('tokenform').hidden = false;
    $('tokennote').textContent = note || '';
    $('token').focus();
    return new Promise((resolve) => state.tokenWaiters.push(resolve));
  }
  $('tokenform').addEventListener('submit', (ev) => {
    ev.preventDefault();
    state.token = $('token').value.trim();
    sessionStorage.setItem('tessal-token', state.token);
    $('tokenform').hidden = true;
    const w = state.tokenWaiters;
    state.tokenWaiters = [];
    w.forEach((r) => r());
  });

  async function getJson(path) {
    for (;;) {
      const res = await fetch(path, { headers: headers(), cache: 'no-store' });
      if (res.status === 401) {
        const body = await res.json().catch(() => ({}));
        await askToken(body.error);
        continue;
      }
      if (!res.ok) throw new Error(path + ': ' + res.status);
      return res.json();
    }
  }

  // ---- tabs ----
  document.querySelectorAll('nav button').forEach((b) => {
    b.addEventListener('click', () => {
      document.querySelectorAll('nav button').forEach((x) => x.classList.toggle('active', x === b));
      document.querySelectorAll('.tab').forEach((t) => { t.hidden = t.id !== 'tab-' + b.dataset.tab; });
      // A chart is made once its view is shown: a hidden box has no size to fill.
      makeCharts();
    });
  });

  // ---- the values table ----
  function buildTable(vars) {
    const body = document.querySelector('#values tbody');
    body.replaceChildren();
    state.rows = [];
    state.labels = vars.map((v) => v.label);
    document.querySelectorAll('.writecol').forEach((c) => { c.hidden = !state.info.writes; });
    vars.forEach((v) => {
      const tr = el('tr');
      tr.dataset.label = v.label;
      const cells = {};
      const pick = el('input');
      pick.type = 'checkbox';
      pick.className = 'pick';
      pick.title = 'show a trend';
      pick.addEventListener('change', () => (pick.checked ? addTrend(v.label) : removeTrend(v.label)));
      // The cells shown only on demand where a row is a card carry their names.
      const detail = (td, name) => {
        td.classList.add('detail');
        td.dataset.name = name;
        return td;
      };
      const tdPick = detail(el('td', '', 'trend'), 'trend');
      tdPick.appendChild(pick);
      tr.appendChild(tdPick);
      cells.pick = pick;
      tr.appendChild(el('td', v.label, 'label'));
      tr.appendChild(detail(el('td', v.area, 'area'), 'area'));
      tr.appendChild(detail(el('td', v.address, 'address'), 'address'));
      tr.appendChild(detail(el('td', v.station === 0 ? 'broadcast' : v.station, 'station'), 'station'));
      for (const k of ['value', 'unit', 'quality', 'source', 'changed']) {
        cells[k] = el('td', '', k);
        if (k === 'source' || k === 'changed') detail(cells[k], k);
        tr.appendChild(cells[k]);
      }
      const tdWrite = detail(el('td', '', 'writecol'), 'write');
      tdWrite.hidden = !state.info.writes;
      if (state.info.writes && v.writable) {
        const form = el('form', '', 'write');
        const input = el('input');
        input.type = 'text';
        input.size = 10;
        input.setAttribute('aria-label', 'value to write');
        const button = el('button', 'Write');
        button.type = 'submit';
        const outcome = el('span', '', 'outcome');
        form.append(input, button, outcome);
        form.addEventListener('submit', (ev) => {
          ev.preventDefault();
          write(v.label, input.value, outcome, button);
        });
        tdWrite.appendChild(form);
        cells.outcome = outcome;
      } else if (state.info.writes) {
        tdWrite.appendChild(el('span', 'read-only', 'readonly'));
      }
      tr.appendChild(tdWrite);
      const more = el('button', '', 'more');
      more.type = 'button';
      more.setAttribute('aria-expanded', 'false');
      more.setAttribute('aria-label', 'details of ' + v.label);
      more.title = 'details';
      more.addEventListener('click', () => {
        const open = tr.classList.toggle('open');
        more.setAttribute('aria-expanded', String(open));
      });
      const tdMore = el('td', '', 'more');
      tdMore.appendChild(more);
      tr.appendChild(tdMore);
      body.appendChild(tr);
      state.rows.push(cells);
    });
  }

  function showValues(msg) {
    const vars = msg.variables || [];
    const same = vars.length === state.labels.length && vars.every((v, i) => v.label === state.labels[i]);
    if (!same) buildTable(vars);
    state.vars = vars;
    vars.forEach((v, i) => {
      const c = state.rows[i];
      c.value.textContent = v.text;
      c.value.classList.toggle('text', typeof v.value === 'string');  // may break anywhere
      c.unit.textContent = v.unit;
      c.quality.textContent = v.reason ? v.quality + ': ' + v.reason : v.quality;
      c.quality.className = 'quality q-' + v.quality;
      c.source.textContent = v.source;
      c.changed.textContent = clock(v.changed);
      c.pick.disabled = !('number' in v) && !state.trends.has(v.label);
      const t = state.trends.get(v.label);
      if (t && 'number' in v) {
        t.data.push([new Date(msg.time), v.number]);
        trimSeries(t.data, msg.time);
        t.dirty = true;
      }
    });
    $('passinfo').textContent = 'pass ' + msg.pass + ' at ' + clock(msg.time);
    const u = window.tessalUpdates;
    u.push([msg.pass, msg.time, Date.now()]);
    if (u.length > UPDATES_KEEP) u.splice(0, u.length - UPDATES_KEEP);
  }

  // ---- writes ----
  async function write(label, value, outcome, button) {
    if (!state.token) await askToken('a write needs the token of --http-token-file');
    button.disabled = true;
    outcome.textContent = 'sending';
    outcome.className = 'outcome pending';
    try {
      const res = await fetch('/api/write', {
        method: 'POST',
        headers: headers({ 'Content-Type': 'application/json' }),
        body: JSON.stringify({ label: label, value: value }),
      });
      const body = await res.json().catch(() => ({ error: 'no answer' }));
      if (res.status === 401) {
        outcome.textContent = 'refused: ' + body.error;
        outcome.className = 'outcome refused';
        state.token = '';
        askToken(body.error);
      } else if (body.outcome) {
        showOutcome(outcome, body);
      } else {
        outcome.textContent = 'refused: ' + (body.error || res.status);
        outcome.className = 'outcome refused';
      }
    } catch (e) {
      outcome.textContent = 'failed: ' + e.message;
      outcome.className = 'outcome failed';
    } finally {
      button.disabled = false;
    }
  }
  function showOutcome(span, w) {
    span.textContent = w.outcome + (w.reason ? ': ' + w.reason : '');
    span.className = 'outcome ' + w.outcome;
  }
  function noteWrite(w) {
    // Outcomes of writes that were still pending when their POST was answered.
    const i = state.labels.indexOf(w.label);
    const c = i >= 0 ? state.rows[i] : null;
    if (c && c.outcome && c.outcome.classList.contains('pending')) showOutcome(c.outcome, w);
  }

  // ---- the line ----
  const LINE_FIELDS = [
    ['requests', 'requests'], ['good', 'good replies'], ['retries', 'retries'],
    ['timeouts', 'time-outs'], ['failures', 'given up'], ['strays', 'strays'], ['lateReplies', 'late replies'],
    ['echoes', 'echoes'], ['repeats', 'repeats'], ['passes', 'passes'],
  ];
  function showStats(msg) {
    const l = msg.line;
    const body = document.querySelector('#linestats tbody');
    const rows = LINE_FIELDS.map(([k, name]) => [name, l[k]]);
    rows.push(['guard after each reply', l.guardMs.toFixed(2) + ' ms']);
    rows.push(['pass time', l.lastPass.ms.toFixed(1) + ' ms']);
    rows.push(['pass rate', l.passRate.toFixed(2) + ' /s']);
    rows.push(['line', l.lineUp ? 'up' : 'down']);
    const b = msg.broker;  // with --mqtt only
    if (b) {
      rows.push(['broker', b.connected ? b.broker
        : 'not connected' + (b.broker ? ' (last tried ' + b.broker + ')' : '')]);
      if (b.brokers > 1) rows.push(['broker in the list', (b.brokerIndex + 1) + ' of ' + b.brokers]);
      if (b.queueBound) {
        // The JSON bridge's queue of values waiting for the broker.
        rows.push(['values merged', b.valuesMerged]);
        rows.push(['values held back', b.valuesHeldBack]);
        rows.push(['values waiting', b.valuesWaiting + ' of at most ' + b.queueBound]);
      }
    }
    if (l.store) {
      // The store on disk for the time without a broker (--store).
      rows.push(['stored changes waiting', l.store.waiting]);
      rows.push(['stored changes dropped', l.store.dropped + (l.store.dropped ?
        ' (age ' + l.store.droppedByAge + ', size ' + l.store.droppedBySize + ', disk ' +
        l.store.droppedUnwritable + ', gone from the project ' + l.store.droppedUnknown + ')' : '')]);
    }
    if (body.rows.length !== rows.length) {
      body.replaceChildren();
      rows.forEach(([name]) => {
        const tr = el('tr');
        tr.append(el('th', name), el('td'));
        body.appendChild(tr);
      });
    }
    rows.forEach(([, value], i) => { body.rows[i].cells[1].textContent = value; });
    const sb = document.querySelector('#stations tbody');
    sb.replaceChildren();
    l.stations.forEach((s) => {
      const tr = el('tr');
      tr.append(el('td', s.station), el('td', s.answered ? 'yes' : 'no'), el('td', s.good),
        el('td', s.failed),
        el('td', s.availability === null ? 'not known' : (s.availability * 100).toFixed(1) + ' %'));
      sb.appendChild(tr);
      addStation(s.station);
    });
    const d = state.line.data;
    d.push([new Date(msg.time), l.lastPass.ms, l.lastPass.failures]);
    trimSeries(d, msg.time);
    state.line.dirty = true;
  }
  function seedLine(stats) {
    state.line.data = (stats.history || []).map((p) => [new Date(p[0]), p[1], p[2]]);
    makeCharts();
  }

  // ---- charts ----
  // A chart fills its box and follows the box's size (Dygraphs' own observer, 'passive'). It is
  // made once the box is shown: one made in a hidden view would have no size.
  const shown = (div) => div.clientWidth > 0 && div.clientHeight > 0;
  const xAxis = { axisLabelWidth: 70 };  // room for hh:mm:ss
  function makeCharts() {
    if (!hasDygraph()) return;
    const line = state.line;
    if (!line.chart && shown($('linechart'))) {
      line.chart = new Dygraph($('linechart'), line.data.length ? line.data : [[new Date(), 0, 0]], {
        labels: ['time', 'pass time (ms)', 'failures'],
        legend: 'never',
        resizable: 'passive',
        colors: ['#1565c0', '#c62828'],
        series: { failures: { axis: 'y2', stepPlot: true } },
        axes: { x: xAxis, y2: { independentTicks: true } },
        ylabel: 'ms', y2label: 'failures',
      });
      line.dirty = false;
    }
    state.trends.forEach((t) => {
      if (t.chart || !t.ready || !shown(t.div)) return;
      t.chart = new Dygraph(t.div, t.data.length ? t.data : [[new Date(), 0]], {
        labels: ['time', 'value'], legend: 'never', drawPoints: false, connectSeparatedPoints: true,
        resizable: 'passive', colors: ['#1565c0'], axes: { x: xAxis },
        stepPlot: t.step,  // bits hold their value
      });
      t.dirty = false;
    });
  }

  // ---- trends ----
  function trimSeries(data, nowMs) {
    const oldest = nowMs - state.info.historySeconds * 1000;
    let n = 0;
    while (n < data.length && data[n][0].getTime() < oldest) n++;
    if (n) data.splice(0, n);
  }
  async function addTrend(label) {
    if (!hasDygraph() || state.trends.has(label)) return;
    const box = el('div', '', 'trend');
    box.dataset.label = label;
    const v = state.vars.find((x) => x.label === label);
    box.appendChild(el('h3', label + (v && v.unit ? ' [' + v.unit + ']' : '')));
    const chartDiv = el('div', '', 'chart');
    box.appendChild(chartDiv);
    $('trends').appendChild(box);
    const t = {
      chart: null, data: [], box: box, div: chartDiv, dirty: false, ready: false,
      step: !!(v && (v.area !== 3 || v.type === 'bool')),
    };
    state.trends.set(label, t);
    $('trendnote').hidden = true;
    try {
      const h = await getJson('/api/history?label=' + encodeURIComponent(label));
      t.data = h.points.map((p) => [new Date(p[0]), p[1]]).concat(t.data);
    } catch (e) { /* the points of the passes to come are still drawn */ }
    if (state.trends.get(label) !== t) return;
    t.ready = true;
    makeCharts();
  }
  function removeTrend(label) {
    const t = state.trends.get(label);
    if (!t) return;
    if (t.chart) t.chart.destroy();
    t.box.remove();
    state.trends.delete(label);
    $('trendnote').hidden = state.trends.size > 0;
  }
  // Charts are drawn again at most four times a second.
  setInterval(() => {
    state.trends.forEach((t) => {
      if (t.chart && t.dirty && t.data.length) t.chart.updateOptions({ file: t.data });
      t.dirty = false;
    });
    if (state.line.chart && state.line.dirty && state.line.data.length)
      state.line.chart.updateOptions({ file: state.line.data });
    state.line.dirty = false;
  }, 250);

  // ---- the bus monitor ----
  function addStation(s) {
    if (state.stations.has(s)) return;
    state.stations.add(s);
    const sel = $('stationfilter');
    const o = el('option', s === 0 ? '0 (broadcast)' : s);
    o.value = String(s);
    sel.appendChild(o);
  }
  function traceRow(e) {
    const tr = el('tr', '', 'v-' + e.verdict);
    tr.dataset.station = String(e.station);
    tr.dataset.verdict = e.verdict;
    // A reply's time after the end of its request, as the host measured it; none: no byte came.
    const after = e.direction !== 'rx' ? '' :
      typeof e.latencyMs === 'number' ? e.latencyMs.toFixed(1) + ' ms' : 'none';
    tr.append(el('td', e.seq, 'seq'), el('td', clock(e.time), 'time'),
      el('td', e.direction, 'direction'), el('td', e.station, 'station'),
      el('td', e.bytes, 'bytes'), el('td', e.verdict, 'verdict'), el('td', after, 'after'));
    tr.hidden = state.filter !== '' && String(e.station) !== state.filter;
    return tr;
  }
  function showTrace(msg) {
    const body = document.querySelector('#monitor tbody');
    if (typeof msg.next === 'number' && msg.next < state.lastSeq) {
      // The host started again and numbers its frames from 1: the old run's frames go.
      state.trace = [];
      state.lastSeq = 0;
      body.replaceChildren();
    }
    // Frames this view has had already (a stream opened again sends the host's ring again) are
    // not shown twice; a gap before the first new one is what the view missed: left out by the
    // host (the line is faster than the view) or gone by while the view had no stream. The
    // frames before the view opened are history, not missed.
    const list = (msg.exchanges || []).filter((e) => e.seq > state.lastSeq);
    if (list.length && state.lastSeq > 0) {
      const gap = list[0].seq - state.lastSeq - 1;
      if (gap > 0 && state.newStream) state.skippedAway += gap;
      else if (gap > 0) state.skippedFast += gap;
    }
    state.newStream = false;
    if (list.length) state.lastSeq = list[list.length - 1].seq;
    const notes = [];
    if (state.skippedFast) notes.push(state.skippedFast + ' frames not shown (the line is faster than the view)');
    if (state.skippedAway) notes.push(state.skippedAway + ' frames not shown (the page had no connection)');
    $('skipnote').textContent = notes.join('; ');
    list.forEach((e) => { state.trace.push(e); addStation(e.station); });
    if (state.trace.length > TRACE_KEEP) state.trace.splice(0, state.trace.length - TRACE_KEEP);
    if (state.paused) {
      state.unseen += list.length;
      $('monitornote').textContent = 'paused; ' + state.unseen + ' new';
      return;
    }
    list.forEach((e) => body.insertBefore(traceRow(e), body.firstChild));
    while (body.rows.length > TRACE_KEEP) body.deleteRow(body.rows.length - 1);
  }
  function redrawTrace() {
    const body = document.querySelector('#monitor tbody');
    body.replaceChildren();
    for (let i = state.trace.length - 1; i >= 0; i--) body.appendChild(traceRow(state.trace[i]));
  }
  $('stationfilter').addEventListener('change', (ev) => {
    state.filter = ev.target.value;
    document.querySelectorAll('#monitor tbody tr').forEach((tr) => {
      tr.hidden = state.filter !== '' && tr.dataset.station !== state.filter;
    });
  });
  $('pause').addEventListener('click', () => {
    state.paused = !state.paused;
    $('pause').textContent = state.paused ? 'Resume' : 'Pause';
    $('monitornote').textContent = state.paused ? 'paused' : '';
    state.unseen = 0;
    if (!state.paused) redrawTrace();
  });

  // ---- the event stream ----
  const handlers = { values: showValues, stats: showStats, trace: showTrace, write: noteWrite };
  function handleBlock(block) {
    let event = 'message';
    const data = [];
    block.split('\n').forEach((line) => {
      if (line.startsWith('event: ')) event = line.slice(7);
      else if (line.startsWith('data: ')) data.push(line.slice(6));
    });
    if (!data.length || !handlers[event]) return;
    handlers[event](JSON.parse(data.join('\n')));
  }
  function setConn(up, text) {
    const c = $('conn');
    c.textContent = text || (up ? 'live' : 'reconnecting');
    c.className = 'conn ' + (up ? 'up' : 'down');
  }
  async function stream() {
    for (;;) {
      try {
        const res = await fetch('/api/events', { headers: headers(), cache: 'no-store' });
        if (res.status === 401) {
          const body = await res.json().catch(() => ({}));
          setConn(false, 'token needed');
          await askToken(body.error);
          continue;
        }
        if (!res.ok) {
          const body = await res.json().catch(() => ({}));
          throw new Error(body.error || String(res.status));
        }
        setConn(true);
        state.newStream = true;
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buf = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += decoder.decode(value, { stream: true });
          let i;
          while ((i = buf.indexOf('\n\n')) >= 0) {
            handleBlock(buf.slice(0, i));
            buf = buf.slice(i + 2);
          }
        }
        setConn(false);
      } catch (e) {
        setConn(false, 'reconnecting (' + e.message + ')');
      }
      await sleep(1000);
    }
  }

  async function main() {
    try {
      state.info = await getJson('/api/info');
    } catch (e) { /* keep the defaults */ }
    if (!hasDygraph()) {
      $('trendnote').textContent = 'Trends need Dygraphs on the host (Debian: libjs-dygraphs).';
      $('linechart').textContent = 'The chart needs Dygraphs on the host (Debian: libjs-dygraphs).';
    }
    try {
      seedLine(await getJson('/api/stats'));
    } catch (e) {
      seedLine({ history: [] });
    }
    stream();
  }
  main();
})();
