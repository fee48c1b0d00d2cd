// The keyboard: the order Tab takes through the page and the ring that shows where it
// is, in both themes; Enter and Space on every control; dialogs that hold the focus,
// close on Escape and give the focus back.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { board, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();

const offer = (overrides) => board({ update_available: true, update_label: 'Update to 1.5.0', ...overrides });
const TWO = [
  offer({ id: 'k1', hostname: 'stage-left', ip: '198.51.100.11' }),
  offer({ id: 'k2', hostname: 'stage-right', ip: '198.51.100.12' }),
];

// In the page: the control holding the focus, by id, or by class and the row it is in.
function focused() {
  const node = document.activeElement;
  if (!node || node === document.body) return null;
  if (node.id) return node.id;
  const tr = node.closest('#board-table-body > tr');
  const row = tr ? `@${Number(tr.getAttribute('aria-rowindex')) - 2}` : '';
  return `${node.getAttribute('class')}${row}`;
}

// In the page: the focus ring of the control holding the focus, and its contrast
// against the colour behind it (outside the control, or inside it for a ring drawn
// inside).
function focusRing() {
  const node = document.activeElement;
  const style = getComputedStyle(node);
  const rgba = (text) => (text.match(/[\d.]+/g) || []).map(Number);
  const luminance = ([r, g, b]) => {
    const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  let behind = parseFloat(style.outlineOffset) < 0 ? node : node.parentElement;
  while (behind && (rgba(getComputedStyle(behind).backgroundColor)[3] ?? 1) === 0) behind = behind.parentElement;
  const bg = rgba(getComputedStyle(behind || document.body).backgroundColor);
  const [a, b] = [luminance(rgba(style.outlineColor)), luminance(bg)].sort((x, y) => y - x);
  return { style: style.outlineStyle, width: parseFloat(style.outlineWidth), contrast: (a + 0.05) / (b + 0.05) };
}

const ROW_CONTROLS = (i) => [
  `row-select@${i}`, `board-link@${i}`, `label-edit unlabelled@${i}`, `btn-note@${i}`, `btn-history@${i}`,
  `btn-update-inline@${i}`,
  `board-link@${i}`, `btn-copy@${i}`,
];
const HEADER_CONTROLS = ['select-all-boards', ...Array(7).fill('sort-btn')];
const TAB_ORDER = [
  'update-all-btn', 'missing-btn', 'history-btn', 'rescan-btn', 'preferences-btn', 'board-filter', 'status-link',
  'add-board-btn', 'export-csv-btn',
  'export-json-btn', ...HEADER_CONTROLS, ...ROW_CONTROLS(0), ...ROW_CONTROLS(1), 'dovra-update-link', 'website-link',
];

test('Tab goes through every control in order, each with a visible ring', async (t) => {
  for (const colorScheme of ['light', 'dark']) {
    await t.test(colorScheme, () => withPage({
      colorScheme, clock: true,
      answers: { list_boards: { ok: TWO }, fetch_latest_release: { ok: { version: '9.0.0', release_page: '' } } },
    }, async (dovra) => {
      const { page } = dovra;
      await page.clock.runFor(20_000);
      const forward = [];
      for (let i = 0; i < TAB_ORDER.length; i += 1) {
        await page.keyboard.press('Tab');
        const at = await page.evaluate(focused);
        forward.push(at);
        const ring = await page.evaluate(focusRing);
        assert.ok(ring.style !== 'none' && ring.width >= 2 && ring.contrast >= 3,
          `${at}: focus ring ${JSON.stringify(ring)}`);
      }
      assert.deepEqual(forward, TAB_ORDER);
      const back = [];
      for (let i = 1; i < TAB_ORDER.length; i += 1) {
        await page.keyboard.press('Shift+Tab');
        back.push(await page.evaluate(focused));
      }
      assert.deepEqual(back, TAB_ORDER.slice(0, -1).reverse());
    }));
  }
});

test('Enter and Space act on every control', async () => {
  const answers = {
    list_boards: { ok: TWO },
    fetch_latest_release: { ok: { version: '9.0.0', release_page: 'https://quorvane.com/releases/9.0.0' } },
    discovery_status: { ok: [] },
  };
  // Each control and what pressing it does: a command sent, or a dialog opened.
  const controls = [
    { at: '#board-table-body tr:nth-child(1) .name-cell a', call: ['open_board_url', { ip: '198.51.100.11' }] },
    { at: '#board-table-body tr:nth-child(2) .ip-cell a', call: ['open_board_url', { ip: '198.51.100.12' }] },
    { at: '#board-table-body tr:nth-child(2) .btn-copy', call: ['copy_to_clipboard', { text: '198.51.100.12' }] },
    { at: '#board-table-body tr:nth-child(1) .btn-update-inline', dialog: '#update-modal' },
    { at: '#update-all-btn', dialog: '#update-modal' },
    { at: '#rescan-btn', call: ['rescan_network', {}] },
    { at: '#preferences-btn', dialog: '#preferences-modal' },
    { at: '#board-table-body tr:nth-child(1) .btn-note', dialog: '#notes-modal' },
    { at: '#status-link', dialog: '#status-modal' },
    { at: '#add-board-btn', dialog: '#add-board-modal' },
    { at: '#export-csv-btn', call: ['export_boards', { format: 'csv', ids: ['k1', 'k2'] }] },
    { at: '#export-json-btn', call: ['export_boards', { format: 'json', ids: ['k1', 'k2'] }] },
    { at: '#dovra-update-link', call: ['open_external_url', { url: 'https://quorvane.com/releases/9.0.0' }] },
    { at: '#website-link', call: ['open_external_url', { url: 'https://quorvane.com' }] },
  ];
  await withPage({ answers, clock: true }, async (dovra) => {
    const { page } = dovra;
    await page.clock.runFor(20_000);
    for (const c of controls) {
      for (const key of ['Enter', 'Space']) {
        const what = `${key} on ${c.at}`;
        const before = c.call ? (await dovra.calls(c.call[0])).length : 0;
        await page.focus(c.at);
        await page.keyboard.press(key);
        await dovra.frames();
        if (c.call) {
          const calls = await dovra.calls(c.call[0]);
          assert.deepEqual(calls.slice(before), [c.call[1]], what);
        } else {
          await dovra.until((sel) => !document.querySelector(sel).hidden, c.dialog, what);
          await page.keyboard.press('Escape');
          assert.ok(await page.evaluate((sel) => document.querySelector(sel).hidden, c.dialog), `${what}: Escape`);
        }
      }
    }
    assert.equal(await page.evaluate(() => document.getElementById('table-wrap').scrollTop), 0,
      'Space scrolled the table');
  });
});

// One update of the first board, so the history dialog has something to copy.
const HISTORY_ENTRY = { time_unix: 1740830000, id: 'k1', ip: '198.51.100.11', name: 'stage-left',
  from_version: '1.4.2', to_version: '1.5.0', outcome: 'updated', seconds: 41, rollout: null };

// In the page: whether the dialog `selector` is open.
const isOpen = (selector) => !document.querySelector(selector).hidden;

test('dialogs hold the focus, close on Escape as Cancel and give it back', async (t) => {
  const cases = [
    { what: 'an update', opener: '#board-table-body tr:nth-child(2) .btn-update-inline', back: 'btn-update-inline@1',
      dialog: '#update-modal', first: 'update-cancel-btn', ring: ['update-cancel-btn', 'update-confirm-btn'] },
    { what: 'Update All', opener: '#update-all-btn', back: 'update-all-btn',
      dialog: '#update-modal', first: 'update-cancel-btn', ring: ['update-cancel-btn', 'update-confirm-btn'] },
    { what: 'Add board', opener: '#add-board-btn', back: 'add-board-btn', dialog: '#add-board-modal',
      first: 'add-board-address', ring: ['add-board-address', 'add-board-cancel-btn', 'add-board-confirm-btn'] },
    { what: 'the status panel', opener: '#status-link', back: 'status-link', dialog: '#status-modal',
      first: 'status-close-btn', ring: ['status-add-btn', 'status-close-btn'] },
    { what: 'Update selected', choose: true, opener: '#update-selected-btn', back: 'update-selected-btn',
      dialog: '#select-modal', first: 'select-cancel-btn',
      ring: ['select-way-one', 'select-failures', 'select-require-data', 'select-cancel-btn', 'select-confirm-btn'] },
    { what: 'the update history', opener: '#history-btn', back: 'history-btn', dialog: '#history-modal',
      first: 'history-close-btn', ring: ['history-export-btn', 'history-close-btn'] },
    { what: 'Add board from the status panel: back to what opened the panel', opener: '#status-link',
      then: '#status-add-btn', back: 'status-link', dialog: '#add-board-modal',
      first: 'add-board-address', ring: ['add-board-address', 'add-board-cancel-btn', 'add-board-confirm-btn'] },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({ answers: { list_boards: { ok: TWO }, discovery_status: { ok: [] } },
      history: { entries: [HISTORY_ENTRY], damaged: 0 } },
      async (dovra) => {
        const { page } = dovra;
        if (c.choose) for (const box of await page.locator('#board-table-body .row-select').all()) await box.click();
        await page.focus(c.opener);
        await page.keyboard.press('Enter');
        if (c.then) {
          await dovra.until(() => document.activeElement.id === 'status-close-btn', null, 'the panel');
          await page.focus(c.then);
          await page.keyboard.press('Enter');
        }
        await dovra.until(isOpen, c.dialog, 'the dialog');
        assert.equal(await page.evaluate(focused), c.first, 'focus on opening');

        // Round the ring twice each way, from the first control.
        const start = c.ring.indexOf(c.first);
        const around = (step) => Array.from({ length: c.ring.length * 2 },
          (_, i) => c.ring[(((start + step * (i + 1)) % c.ring.length) + c.ring.length) % c.ring.length]);
        for (const [key, step] of [['Tab', 1], ['Shift+Tab', -1]]) {
          const seen = [];
          for (let i = 0; i < c.ring.length * 2; i += 1) {
            await page.keyboard.press(key);
            seen.push(await page.evaluate(focused));
          }
          assert.deepEqual(seen, around(step), key);
          await page.focus(`#${c.first}`);
        }

        await page.keyboard.press('Escape');
        assert.equal(await page.evaluate(isOpen, c.dialog), false, 'open after Escape');
        assert.equal(await page.evaluate(focused), c.back, 'focus after closing');
        assert.deepEqual([...await dovra.calls('start_update'), ...await dovra.calls('start_all_updates'),
          ...await dovra.calls('start_update_rollout'), ...await dovra.calls('add_board')], [],
        'Escape sent a command');
      }));
  }

  await t.test('the Update button went while the dialog was open: the focus goes to its row', () => withPage(
    { answers: { list_boards: { ok: TWO } } },
    async (dovra) => {
      const { page } = dovra;
      await page.focus('#board-table-body tr:nth-child(2) .btn-update-inline');
      await page.keyboard.press('Enter');
      await dovra.until(isOpen, '#update-modal', 'the dialog');
      await dovra.emit('boards-updated', [TWO[0], { ...TWO[1], update_available: false, update_label: '' }]);
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(focused), 'board-link@1');
    }));

  await t.test('confirmed with the keyboard: the focus stays on the row as its update starts', () => withPage(
    { answers: { list_boards: { ok: TWO }, start_update: { ok: null } } },
    async (dovra) => {
      const { page } = dovra;
      await page.focus('#board-table-body tr:nth-child(2) .btn-update-inline');
      await page.keyboard.press('Enter');
      await dovra.until(isOpen, '#update-modal', 'the dialog');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      assert.deepEqual(await dovra.waitCalls('start_update'), [{ ip: '198.51.100.12' }]);
      assert.equal(await page.evaluate(focused), 'btn-update-inline@1');
      await dovra.emit('boards-updated', [TWO[0], { ...TWO[1], update_state: 'starting' }]);
      assert.equal(await page.evaluate(focused), 'board-link@1');
    }));

  await t.test('while a board is being added, Tab stays in the dialog', () => withPage(
    { answers: { list_boards: { ok: TWO }, add_board: { defer: true } } },
    async (dovra) => {
      const { page } = dovra;
      await page.focus('#add-board-btn');
      await page.keyboard.press('Enter');
      await page.keyboard.type('198.51.100.40');
      await page.keyboard.press('Enter');
      await dovra.waitCalls('add_board');
      const seen = [];
      for (let i = 0; i < 3; i += 1) {
        await page.keyboard.press('Tab');
        seen.push(await page.evaluate(focused));
      }
      assert.deepEqual(seen, ['add-board-cancel-btn', 'add-board-address', 'add-board-cancel-btn']);
      await dovra.settle('add_board', { error: 'No board answered at 198.51.100.40' });
    }));
});
