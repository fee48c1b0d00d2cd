// axe-core's checks (contrast included) on each state of the page, in the light and
// the dark theme: the table with boards of every kind, labels, tags and a label
// being edited with an error, each dialog open, the status panel, the Missing view
// and the empty table.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { board, entry, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();

const offer = (overrides) => board({ update_available: true, update_label: 'Update to 1.5.0', ...overrides });

// Rows of every kind: an update offered, updating with and without progress,
// reconnecting, awaiting setup, not yet enriched, unreachable, receiving data, and
// the outcomes of finished updates.
const FLEET = [
  offer({ id: 'f1', hostname: 'stage-left', ip: '198.51.100.11', receiving_data: true, frame_rate: 44 }),
  offer({ id: 'f2', hostname: 'stage-right', ip: '198.51.100.12' }),
  board({ id: 'f3', hostname: 'truss', ip: '198.51.100.13', update_state: 'updating',
    update_progress: { progress: 40, total: 100 } }),
  board({ id: 'f4', hostname: 'booth', ip: '198.51.100.14', update_state: 'starting' }),
  board({ id: 'f5', hostname: 'lobby', ip: '198.51.100.15', update_state: 'reconnecting' }),
  board({ id: 'f6', hostname: 'fresh', ip: '198.51.100.16', firmware_version: 'factory' }),
  board({ id: 'f7', hostname: '', ip: '198.51.100.17', uptime: '', enrichment_status: 'pending',
    receiving_data: null, board_type: '' }),
  board({ id: 'f8', hostname: 'far', ip: '198.51.100.18', uptime: '', enrichment_status: 'failed',
    receiving_data: null }),
  board({ id: 'f9', hostname: 'updated', ip: '198.51.100.19', firmware_version: '1.5.0' }),
  board({ id: 'f10', hostname: 'same', ip: '198.51.100.20' }),
  board({ id: 'f11', hostname: 'gone', ip: '198.51.100.21' }),
];
const RESULTS = [
  { ip: '198.51.100.19', outcome: 'updated', firmware_version: '1.5.0' },
  { ip: '198.51.100.20', outcome: 'unchanged', firmware_version: '1.4.2' },
  { ip: '198.51.100.21', outcome: 'not-back', firmware_version: null },
];
// Labels, tags and a note on some rows; two boards missing.
const INVENTORY = [
  entry(FLEET[0], { label: 'Truss west', tags: ['rack-3', 'dmx'], note: 'Behind the curtain' }),
  entry(FLEET[1], { tags: ['rack-3'] }),
  entry(FLEET[8], { label: 'Lobby sign' }),
  entry(board({ id: 'g1', hostname: 'dock', ip: '198.51.100.41' }), { listed: false, label: 'Dock door',
    tags: ['loading'], last_seen_unix: Date.parse('2025-03-01T10:00:00Z') / 1000 }),
  entry(board({ id: 'g2', hostname: 'attic', ip: '' }), { listed: false }),
];

const STATUSES = [
  { method: 'presence', name: 'Presence', works: true, summary: 'Port 2405 bound; 3 announces heard.', advice: '' },
  { method: 'mdns', name: 'mDNS', works: false, summary: 'avahi-daemon is not running.',
    advice: 'Start avahi-daemon.' },
];

const STATES = [
  { what: 'the table with boards, scanning, a toast and the release link', async show(dovra) {
    const { page } = dovra;
    for (const result of RESULTS) await dovra.emit('board-update-result', result);
    await dovra.emit('scan-state', { scanning: true, message: 'Sweeping 198.51.100.0/24…' });
    await page.click('#board-table-body tr:first-child .btn-copy');
    await page.clock.runFor(20_000);
    await dovra.until(() => !document.getElementById('dovra-update-link').hidden, null, 'the release link');
  } },
  { what: 'the update dialog', async show(dovra) {
    await dovra.page.click('#board-table-body tr:first-child .btn-update-inline');
  } },
  { what: 'the Update All dialog', async show(dovra) {
    await dovra.page.click('#update-all-btn');
    await dovra.waitState((s) => s.modal, 'the Update All dialog');
  } },
  { what: 'the table sorted, two boards chosen, and the Update selected dialog', async show(dovra) {
    const { page } = dovra;
    await page.click('.sort-btn[data-sort="ip"]');
    for (const box of (await page.locator('#board-table-body .row-select').all()).slice(0, 2)) await box.click();
    await page.click('#update-selected-btn');
    await dovra.until(() => !document.getElementById('select-modal').hidden, null, 'the Update selected dialog');
  } },
  { what: 'the Add board dialog with an error', async show(dovra) {
    const { page } = dovra;
    await page.click('#add-board-btn');
    await page.fill('#add-board-address', '198.51.100.99');
    await page.click('#add-board-confirm-btn');
    await dovra.until(() => !document.getElementById('add-board-error').hidden, null, 'the error');
  } },
  { what: 'the status panel', async show(dovra) {
    await dovra.page.click('#status-link');
    await dovra.until(() => document.querySelectorAll('#status-list li').length === 2, null, 'the status list');
  } },
  { what: 'a label being edited, refused', async show(dovra) {
    await dovra.page.click('#board-table-body tr:nth-child(2) .label-edit');
    await dovra.page.keyboard.type('Stage right');
    await dovra.page.keyboard.press('Enter');
    await dovra.until(() => !document.querySelector('.label-error').hidden, null, 'the error');
  } },
  { what: 'the note and tags dialog with an error', async show(dovra) {
    await dovra.page.click('#board-table-body tr:nth-child(1) .btn-note');
    await dovra.page.click('#notes-save-btn');
    await dovra.until(() => !document.getElementById('notes-error').hidden, null, 'the error');
  } },
  { what: 'the Missing view', async show(dovra) {
    await dovra.page.click('#missing-btn');
    await dovra.until(() => document.querySelectorAll('#missing-table-body tr').length === 2, null, 'the rows');
  } },
  { what: 'the forget dialog', async show(dovra) {
    await dovra.page.click('#missing-btn');
    await dovra.page.click('#missing-table-body .btn-forget');
  } },
  { what: 'the Preferences dialog', async show(dovra) {
    await dovra.page.click('#preferences-btn');
    await dovra.until(() => !document.getElementById('alert-missing').disabled, null, 'the settings');
  } },
  { what: 'the empty table after a scan', boards: [], async show(dovra) {
    await dovra.emit('scan-state', { scanning: false, message: '' });
    await dovra.until(() => !document.getElementById('empty-state').hidden, null, 'the empty state');
  } },
];

// In the page: how light the page's background is (relative luminance, 0 to 1).
function backgroundLuminance() {
  const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\d+(\.\d+)?/g).map(Number);
  const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

test('no axe violations, in either theme', async (t) => {
  for (const colorScheme of ['light', 'dark']) {
    for (const state of STATES) {
      await t.test(`${colorScheme}: ${state.what}`, () => withPage({
        // Tall enough for every row: axe checks only what is on screen.
        axe: true, colorScheme, clock: true, viewport: { width: 820, height: 900 },
        answers: {
          list_boards: { ok: state.boards ?? FLEET },
          fetch_latest_release: { ok: { version: '0.4.0', release_page: '' } },
          copy_to_clipboard: { ok: null },
          add_board: { error: 'No board answered at 198.51.100.99' },
          discovery_status: { ok: STATUSES },
          set_board_notes: { error: 'Label too long (64 characters at most)' },
        },
        inventory: INVENTORY,
      }, async (dovra) => {
        const luminance = await dovra.page.evaluate(backgroundLuminance);
        assert.ok(colorScheme === 'dark' ? luminance < 0.05 : luminance > 0.8,
          `page background luminance ${luminance} in the ${colorScheme} theme`);
        await state.show(dovra);
        await dovra.frames();
        assert.equal((await dovra.state()).rowCount, state.boards ? state.boards.length : FLEET.length,
          'rows on screen');
        assert.deepEqual(await dovra.axe(), []);
      }));
    }
  }
});
