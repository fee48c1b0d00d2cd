// Loads the real web/ files into Chromium with a fake window-shell bridge.
//
// The files are served by request interception under https://dovra.test/ with
// the Content-Security-Policy the window sends, so no network server is
// involved and a CSP violation (inline script or style, eval) fails the test.

import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const webDir = path.join(repoRoot, 'web');

export const ORIGIN = 'https://dovra.test';
export const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; "
  + "img-src 'self' data:; connect-src 'none'";

// axe-core, served to a test that asks for it under a path of its own, so it loads
// as a script of the page's origin under the same Content-Security-Policy.
const AXE_FILE = path.join(here, 'node_modules', 'axe-core', 'axe.min.js');
const AXE_PATH = '/__tests__/axe.min.js';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.DOVRA_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Runs in the page before any of its scripts. `config`:
//   answers: { command: spec }  spec = {ok: value} | {error: text} | {defer: true}
//   version: spec for getVersion
//   noShell: leave window.dovraShell undefined
//   inventory: the entries the fake back end keeps; the inventory and alert
//     commands work on them and on its alert settings unless `answers` names them.
//   history: {entries, damaged}, what get_update_history answers (entries filtered
//     by the id asked for) unless `answers` names it. start_update_rollout answers
//     how many distinct addresses it was given, cancel_update_rollout 0.
function installFakeShell(config) {
  const fake = {
    log: [],
    calls: [],
    listeners: {},
    answers: config.answers,
    deferred: [],
    violations: [],
    inventory: config.inventory,
    history: config.history,
    alerts: { missing: true, back: true, new_board: false, labelled_only: true },
  };
  const copy = (value) => JSON.parse(JSON.stringify(value));
  // The inventory and alert commands as the back end answers them, in short.
  const entryOf = (id) => {
    const entry = fake.inventory.find((e) => e.id === id);
    if (!entry) throw `No board with id ${id}`;
    return entry;
  };
  const builtIn = {
    get_inventory: () => fake.inventory,
    set_board_notes(args) {
      const entry = entryOf(args.id);
      if (typeof args.label === 'string') entry.label = args.label.trim();
      if (typeof args.note === 'string') entry.note = args.note.trim();
      if (Array.isArray(args.tags)) entry.tags = [...new Set(args.tags)];
      return entry;
    },
    forget_board(args) {
      entryOf(args.id);
      fake.inventory = fake.inventory.filter((e) => e.id !== args.id);
      return null;
    },
    get_update_history(args) {
      const { entries, damaged } = fake.history;
      return { entries: entries.filter((e) => args.id === undefined || e.id === args.id), damaged };
    },
    start_update_rollout: (args) => new Set(args.ips.filter((ip) => ip.trim() !== '')).size,
    cancel_update_rollout: () => 0,
    get_alert_settings: () => fake.alerts,
    set_alert_settings(args) {
      fake.alerts = { missing: args.missing, back: args.back, new_board: args.new_board,
        labelled_only: args.labelled_only };
      return fake.alerts;
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(`${e.violatedDirective}: ${e.blockedURI || e.sample}`);
  });

  const answer = (spec) => {
    if (spec && 'error' in spec) return Promise.reject(spec.error);
    return Promise.resolve(spec ? spec.ok : null);
  };

  fake.emit = (event, payload) => {
    for (const cb of fake.listeners[event] || []) cb({ event, payload });
  };
  fake.setAnswer = (command, spec) => { fake.answers[command] = spec; };
  fake.settle = (command, spec) => {
    const i = fake.deferred.findIndex((d) => d.command === command);
    if (i < 0) throw new Error(`no outstanding ${command} call`);
    const [d] = fake.deferred.splice(i, 1);
    if ('error' in spec) d.reject(spec.error); else d.resolve(spec.ok);
  };
  window.__dovraFake = fake;

  if (config.noShell) return;
  window.dovraShell = {
    invoke(command, args) {
      fake.log.push(`invoke:${command}`);
      fake.calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      const spec = fake.answers[command];
      if (spec && spec.defer) {
        return new Promise((resolve, reject) => fake.deferred.push({ command, resolve, reject }));
      }
      if (spec === undefined && command in builtIn) {
        try {
          return Promise.resolve(copy(builtIn[command](copy(args ?? {}))));
        } catch (err) {
          return Promise.reject(err);
        }
      }
      return answer(spec);
    },
    listen(event, callback) {
      fake.log.push(`listen:${event}`);
      (fake.listeners[event] ||= []).push(callback);
      return Promise.resolve(() => {
        fake.listeners[event] = fake.listeners[event].filter((cb) => cb !== callback);
      });
    },
    getVersion() {
      fake.log.push('getVersion');
      return answer(config.version);
    },
  };
}

// Describes the visible state of the page in plain data.
function describePage() {
  const $ = (sel) => document.querySelector(sel);
  const shown = (node) => !!node && node.checkVisibility();
  const status = $('#board-count');
  const modal = $('#update-modal');
  const updateAll = $('#update-all-btn');
  const link = $('#dovra-update-link');
  return {
    status: status.textContent,
    statusScanning: status.classList.contains('scanning'),
    emptyState: shown($('#empty-state')),
    table: shown($('#table-wrap')),
    // Rows in the document (those in view), and rows the table says it has.
    rowCount: $('#board-table-body').rows.length,
    rowTotal: Number($('.board-table').getAttribute('aria-rowcount')) - 1,
    toast: shown($('#toast')) ? $('#toast').textContent : null,
    modal: shown(modal) ? {
      title: $('#update-modal-title').textContent,
      body: $('#update-modal-body').textContent,
      confirm: $('#update-confirm-btn').textContent,
    } : null,
    updateAll: shown(updateAll) ? updateAll.textContent : null,
    updateSelected: shown($('#update-selected-btn'))
      ? { text: $('#update-selected-btn').textContent, disabled: $('#update-selected-btn').disabled } : null,
    selectModal: shown($('#select-modal')) ? {
      title: $('#select-modal-title').textContent,
      body: $('#select-modal-body').textContent,
    } : null,
    // The header's box for every row shown, and the column sorted by.
    chooseAll: { checked: $('#select-all-boards').checked, indeterminate: $('#select-all-boards').indeterminate,
      disabled: $('#select-all-boards').disabled },
    sortedBy: [...document.querySelectorAll('.board-table thead th')]
      .filter((th) => th.hasAttribute('aria-sort'))
      .map((th) => `${th.querySelector('.sort-btn').dataset.sort} ${th.getAttribute('aria-sort')}`).join(', ') || null,
    rescan: { text: $('#rescan-btn').textContent, disabled: $('#rescan-btn').disabled,
      spinning: $('#rescan-btn').classList.contains('spinning') },
    version: $('#app-version').textContent,
    updateLink: shown(link) ? { text: link.textContent, href: link.getAttribute('href') } : null,
    footerHasUpdate: $('.app-footer').classList.contains('has-update'),
    updateSummary: shown($('#update-summary')) ? $('#update-summary').textContent : null,
    // The rollout's line: its text and the buttons shown on it.
    rollout: shown($('#rollout-line')) ? {
      text: $('#rollout-text').textContent,
      buttons: [...$('#rollout-line').querySelectorAll('button')].filter(shown)
        .map((b) => b.getAttribute('aria-label') || b.textContent),
    } : null,
    history: shown($('#history-modal')) ? {
      title: $('#history-title').textContent,
      status: shown($('#history-status')) ? $('#history-status').textContent : null,
      damaged: shown($('#history-damaged')) ? $('#history-damaged').textContent : null,
      rows: [...document.querySelectorAll('#history-body tr')]
        .map((tr) => [...tr.cells].map((td) => td.textContent)),
      export: !$('#history-export-btn').disabled,
    } : null,
  };
}

// Describes every table row in the document in plain data, with its place in the
// list (rowIndex, from 0).
function describeRows() {
  const text = (node) => (node ? node.textContent : null);
  return [...document.querySelectorAll('#board-table-body > tr')].map((tr) => {
    // The cells by their column.
    const [name, label, type, firmware, address, data, uptime] = ['name', 'label', 'type', 'firmware', 'address',
      'data', 'uptime'].map((column) => tr.querySelector(`:scope > td.${column}-cell`));
    const td = [name, type, firmware, address, data, uptime];
    const bar = td[2].querySelector('.update-progress-bar');
    const dot = td[4].querySelector('.status-dot');
    const nameLink = td[0].querySelector('a.board-link');
    const ipLink = td[3].querySelector('.ip-cell a.board-link');
    const copy = td[3].querySelector('.ip-cell .btn-copy');
    const icon = copy && copy.querySelector('svg.copy-icon');
    const labelShown = label.querySelector('.label-edit, .label-text');
    return {
      rowIndex: Number(tr.getAttribute('aria-rowindex')) - 2,
      cells: tr.children.length,
      // The label column: the label or the greyed host name, the tags, whether the
      // note button marks a note, and the editor's text and error while it is open.
      label: labelShown ? labelShown.textContent : null,
      labelMuted: labelShown ? labelShown.classList.contains('unlabelled') : null,
      tags: [...label.querySelectorAll('.tag-chip')].map((chip) => chip.textContent),
      hasNote: label.querySelector('.btn-note')?.classList.contains('has-note') ?? null,
      editor: label.querySelector('.label-input') ? {
        value: label.querySelector('.label-input').value,
        error: label.querySelector('.label-error').hidden ? null : label.querySelector('.label-error').textContent,
      } : null,
      chosen: td[0].querySelector('input.row-select[type=checkbox]')?.checked ?? null,
      chooseLabel: td[0].querySelector('input.row-select')?.getAttribute('aria-label') ?? null,
      updating: tr.classList.contains('row-updating'),
      name: text(nameLink),
      nameOpenIp: nameLink ? nameLink.dataset.openIp : null,
      type: td[1].textContent,
      firmware: td[2].textContent,
      firmwareVersion: text(td[2].querySelector('.firmware-version')),
      badge: text(td[2].querySelector('.badge-awaiting')),
      outcome: (() => {
        const node = td[2].querySelector('.update-outcome');
        if (!node) return null;
        const kind = [...node.classList].find((c) => c.startsWith('outcome-'));
        return { text: node.textContent, kind: kind ? kind.slice('outcome-'.length) : null };
      })(),
      updateButton: text(td[2].querySelector('.btn-update-inline')),
      progress: bar ? {
        width: bar.style.width,
        indeterminate: bar.classList.contains('indeterminate'),
        moving: getComputedStyle(bar).animationName !== 'none',
        inTrack: bar.parentElement.classList.contains('update-progress')
          && bar.parentElement.parentElement.classList.contains('update-progress-wrap'),
        label: text(td[2].querySelector('.update-progress-wrap > .update-progress-label')),
      } : null,
      ip: text(ipLink),
      ipOpenIp: ipLink ? ipLink.dataset.openIp : null,
      copyIp: copy ? copy.dataset.copyIp : null,
      copyTitle: copy ? copy.title : null,
      copyIcon: icon ? `${icon.getAttribute('width')}x${icon.getAttribute('height')}` : null,
      data: td[4].textContent,
      dataMuted: td[4].classList.contains('uptime-muted'),
      dot: dot ? { kind: dot.classList.contains('receiving') ? 'receiving' : dot.classList.contains('idle') ? 'idle' : '?',
        label: dot.getAttribute('aria-label') } : null,
      uptime: td[5].textContent,
      uptimeClass: td[5].classList.contains('scanning') ? 'scanning'
        : td[5].classList.contains('uptime-muted') ? 'muted' : '',
    };
  });
}

// A complete board record as the back end sends it; `overrides` replaces members.
// One browser for a test file; `withPage(options, body)` runs `body` on a fresh page
// of it and always closes the page.
export function pagesOfOneBrowser() {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });
  return async function withPage(options, body) {
    const dovra = await openPage(browser, options);
    try {
      await body(dovra);
    } finally {
      await dovra.close();
    }
  };
}

export function board(overrides = {}) {
  return {
    id: 'a1b2c3d4e5f6',
    hostname: 'quorvane-01',
    board_type: 'Quorvane Mini',
    ip: '198.51.100.10',
    uptime: '2h 14m',
    firmware_version: '1.4.2',
    update_available: false,
    update_label: '',
    available_firmware: null,
    is_system_update: false,
    update_state: null,
    update_progress: null,
    frame_rate: null,
    receiving_data: false,
    enrichment_status: 'ok',
    ...overrides,
  };
}

// An inventory entry as the back end keeps it, for the board `b` (a record of the
// list) unless `overrides` says otherwise.
export function entry(b, overrides = {}) {
  return {
    id: b.id,
    ip: b.ip,
    hostname: b.hostname,
    board_type: b.board_type,
    firmware_version: b.firmware_version,
    first_seen_unix: 1740000000,
    last_seen_unix: 1740830000,
    label: '',
    note: '',
    tags: [],
    listed: true,
    ...overrides,
  };
}

// Polls `fn` in the page until it returns a truthy value; returns that value.
async function until(page, fn, arg, what, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function openPage(browser, {
  answers = {}, version = { ok: '0.3.14' }, noShell = false, clock = false,
  viewport = { width: 820, height: 520 }, colorScheme = 'light', axe = false, inventory = [],
  history = { entries: [], damaged: 0 }, timezoneId = 'UTC', locale = 'en-US',
} = {}) {
  const context = await browser.newContext({ viewport, serviceWorkers: 'block', colorScheme, timezoneId, locale });
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('console', (msg) => { if (msg.type() === 'error') consoleErrors.push(msg.text()); });

  // Nothing but the page's own files may be requested.
  await context.route('**/*', (route) => route.abort('blockedbyclient'));
  await context.route(`${ORIGIN}/**`, async (route) => {
    const { pathname } = new URL(route.request().url());
    const file = axe && pathname === AXE_PATH ? AXE_FILE
      : path.join(webDir, pathname === '/' ? 'index.html' : pathname);
    const type = CONTENT_TYPES[path.extname(file)];
    if ((file !== AXE_FILE && !file.startsWith(webDir + path.sep)) || !type) return route.fulfill({ status: 404 });
    let body;
    try { body = await readFile(file); } catch { return route.fulfill({ status: 404 }); }
    return route.fulfill({
      status: 200,
      headers: { 'content-type': type, 'content-security-policy': CSP },
      body,
    });
  });

  const allAnswers = { list_boards: { ok: [] }, ...answers };
  await page.addInitScript(installFakeShell, { answers: allAnswers, version, noShell, inventory, history });
  if (clock) {
    // Time stands still until the test moves it; the display's frames still come, as
    // they do on a screen (the page shows board lists at the next frame).
    await page.addInitScript(() => { window.__dovraFrame = window.requestAnimationFrame.bind(window); });
    const start = Date.parse('2025-03-01T12:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
    await page.addInitScript(() => { window.requestAnimationFrame = window.__dovraFrame; });
  }
  await page.goto(`${ORIGIN}/index.html`);

  // Lets the page finish what it does on the next frames: a list that arrived (as an
  // event or as an answer still settling) is on screen afterwards.
  const frames = () => page.evaluate(() => new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
  }));

  const dovra = {
    page,
    frames,
    consoleErrors,
    until: (fn, arg, what) => until(page, fn, arg, what),
    async ready() {
      if (noShell) return;
      await until(page, () => window.__dovraFake.log.includes('invoke:list_boards'), null, 'the first list_boards');
      await frames();
    },
    async emit(event, payload) {
      await page.evaluate(([e, p]) => window.__dovraFake.emit(e, p), [event, payload]);
      await frames();
    },
    // The entries the fake back end keeps now.
    inventory: () => page.evaluate(() => window.__dovraFake.inventory),
    setAnswer: (command, spec) => page.evaluate(([c, s]) => window.__dovraFake.setAnswer(c, s), [command, spec]),
    async settle(command, spec) {
      await page.evaluate(([c, s]) => window.__dovraFake.settle(c, s), [command, spec]);
      await frames();
    },
    log: () => page.evaluate(() => window.__dovraFake.log),
    // Arguments of every call of `command`, oldest first.
    calls: (command) => page.evaluate(
      (c) => window.__dovraFake.calls.filter((x) => x.command === c).map((x) => x.args), command),
    // Waits until `command` has been called `count` times; returns the arguments of all calls.
    async waitCalls(command, count = 1) {
      await until(page, ([c, n]) => window.__dovraFake.calls.filter((x) => x.command === c).length >= n,
        [command, count], `${count} call(s) of ${command}`);
      return dovra.calls(command);
    },
    state: () => page.evaluate(describePage),
    rows: () => page.evaluate(describeRows),
    // Scrolls the table from top to bottom a screenful at a time and describes every
    // row of the list, in order; fails unless each place in it was seen exactly as
    // listed (no gaps, no row out of its place).
    async allRows() {
      const total = (await dovra.state()).rowTotal;
      const seen = new Map();
      await page.evaluate(() => { document.getElementById('table-wrap').scrollTop = 0; });
      for (let step = 0; ; step += 1) {
        await frames();
        for (const row of await page.evaluate(describeRows)) {
          if (seen.has(row.rowIndex)) assert.deepEqual(row, seen.get(row.rowIndex), `row ${row.rowIndex} changed`);
          seen.set(row.rowIndex, row);
        }
        const more = await page.evaluate(() => {
          const wrap = document.getElementById('table-wrap');
          if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 1) return false;
          wrap.scrollTop += wrap.clientHeight - 60;
          return true;
        });
        if (!more) break;
        assert.ok(step < total + 10, 'the table does not scroll to its end');
      }
      const rows = [...seen.entries()].sort(([a], [b]) => a - b).map(([, row]) => row);
      assert.deepEqual(rows.map((r) => r.rowIndex), Array.from({ length: total }, (_, i) => i),
        'places of the rows seen while scrolling');
      await page.evaluate(() => { document.getElementById('table-wrap').scrollTop = 0; });
      await frames();
      return rows;
    },
    // Waits until the page state satisfies `check` (a predicate over state()); returns the state.
    async waitState(check, what) {
      const deadline = Date.now() + 5000;
      for (;;) {
        const s = await dovra.state();
        if (check(s)) return s;
        if (Date.now() > deadline) {
          throw new Error(`timed out waiting for ${what}; last state ${JSON.stringify(s)}`);
        }
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    // Runs axe-core's checks on the page as it is (the page must be opened with
    // `axe: true`); resolves with the violations, each as {id, nodes: [html…]}.
    async axe() {
      if (!axe) throw new Error('open the page with axe: true to run axe');
      // axe waits on timers of its own: a stopped clock runs on from here.
      if (clock) await page.clock.resume();
      if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ url: AXE_PATH });
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
      return result.violations.map((v) => ({
        id: v.id, help: v.help, nodes: v.nodes.map((n) => `${n.html} ${n.failureSummary ?? ''}`.trim()),
      }));
    },
    async close() {
      const violations = await page.evaluate(() => window.__dovraFake.violations);
      await context.close();
      assert.deepEqual(violations, [], 'Content-Security-Policy violations');
      assert.deepEqual(pageErrors, [], 'uncaught page errors');
    },
  };
  await dovra.ready();
  return dovra;
}

// Takes a screenshot of the page: every run keeps a copy under tests/page/artifacts/;
// the committed picture in docs/screenshots is written when missing or with
// DOVRA_UPDATE_SCREENSHOT=1.
export async function keepScreenshot(page, name) {
  const artifacts = path.join(repoRoot, 'tests', 'page', 'artifacts');
  await mkdir(artifacts, { recursive: true });
  const png = await page.screenshot({ path: path.join(artifacts, name), animations: 'disabled' });
  assert.ok(png.length > 10_000, 'screenshot is suspiciously small');
  const docs = path.join(repoRoot, 'docs', 'screenshots', name);
  if (process.env.DOVRA_UPDATE_SCREENSHOT === '1' || !existsSync(docs)) {
    await mkdir(path.dirname(docs), { recursive: true });
    await writeFile(docs, png);
  }
}

// Run in the page (page.evaluate): records each text the live region takes, as the list of its lines.
export function recordAnnouncements() {
  const region = document.getElementById('announcer');
  window.__announced = [];
  new MutationObserver(() => {
    const lines = [...region.children].map((line) => line.textContent);
    if (lines.length > 0) window.__announced.push(lines);
  }).observe(region, { childList: true, subtree: true, characterData: true });
}

// Checks each listed member of `expected` against `actual`.
export function assertFields(actual, expected, label = '') {
  for (const [key, value] of Object.entries(expected)) {
    assert.deepEqual(actual[key], value, `${label}${label ? ': ' : ''}${key}`);
  }
}
