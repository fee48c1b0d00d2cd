// The update history as the page shows it: the History dialog for every board or
// one, its times, outcomes and durations in words, damaged lines counted, and the
// CSV export the back end writes.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertFields, board, keepScreenshot, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();

const FLEET = [
  board({ id: 'r1', hostname: 'stage-left', ip: '198.51.100.31', receiving_data: true, frame_rate: 30 }),
  board({ id: 'r2', hostname: 'rack-3-a-host', ip: '198.51.100.32' }),
  board({ id: '', hostname: 'no-id', ip: '198.51.100.33' }),
];

// Updates of the lab's boards, newest first, of every outcome.
const HISTORY = [
  { time_unix: 1740830400, id: 'r2', ip: '198.51.100.32', name: 'rack-3-a-host', from_version: '1.4.2',
    to_version: '1.5.0', outcome: 'not-back', seconds: 312, rollout: 1740830000 },
  { time_unix: 1740830100, id: 'r1', ip: '198.51.100.31', name: 'stage-left', from_version: '1.4.2',
    to_version: '1.5.0', outcome: 'no-data', seconds: 95.4, rollout: 1740830000 },
  { time_unix: 1740830050, id: 'r3', ip: '198.51.100.33', name: '', from_version: '1.4.2', to_version: '1.5.0',
    outcome: 'updated', seconds: 44, rollout: 1740830000 },
  { time_unix: 1740743700, id: 'r1', ip: '198.51.100.31', name: 'stage-left', from_version: '1.4.1',
    to_version: null, outcome: 'start-failed', seconds: 0, rollout: null },
  { time_unix: 1740657300, id: 'r4', ip: '198.51.100.34', name: '=HYPERLINK("x")', from_version: '-1.0',
    to_version: '+2, "beta"', outcome: 'unchanged', seconds: 3720, rollout: null },
  { time_unix: 1740570900, id: 'r2', ip: '198.51.100.32', name: '@rack', from_version: '1.3.0', to_version: '1.4.2',
    outcome: 'not-listed', seconds: 7200, rollout: null },
];

test('the update history: all boards or one, damaged lines, empty, refused, and its export', async (t) => {
  // Berlin is an hour ahead of UTC in March: the times shown are local.
  const options = (history, answers = {}) => ({ answers: { list_boards: { ok: FLEET }, copy_to_clipboard: { ok: null },
    export_update_history: { ok: '/home/user/quorvane-update-history.csv' },
    ...answers }, history, timezoneId: 'Europe/Berlin', locale: 'en-GB' });

  await t.test('all boards, from the toolbar', () => withPage(options({ entries: HISTORY, damaged: 2 }), async (dovra) => {
    await dovra.page.click('#history-btn');
    const s = await dovra.waitState((st) => st.history?.rows.length > 0, 'the entries');
    assert.deepEqual(await dovra.calls('get_update_history'), [{}]);
    assertFields(s.history, { title: 'Update History', status: null, damaged: '2 damaged lines skipped', export: true });
    assert.deepEqual(s.history.rows, [
      ['1 Mar 2025, 13:00', 'rack-3-a-host (198.51.100.32)', '1.4.2 → 1.5.0', 'Did not come back', '5 min 12 s'],
      ['1 Mar 2025, 12:55', 'stage-left (198.51.100.31)', '1.4.2 → 1.5.0', 'No data after update', '1 min 35 s'],
      ['1 Mar 2025, 12:54', '198.51.100.33', '1.4.2 → 1.5.0', 'Updated', '44 s'],
      ['28 Feb 2025, 12:55', 'stage-left (198.51.100.31)', '1.4.1 → ?', 'Could not start', '0 s'],
      ['27 Feb 2025, 12:55', '=HYPERLINK("x") (198.51.100.34)', '-1.0 → +2, "beta"', 'Unchanged', '1 h 2 min'],
      ['26 Feb 2025, 12:55', '@rack (198.51.100.32)', '1.3.0 → 1.4.2', 'Left the list', '2 h'],
    ]);

    // The back end writes the file (formula guard and all); the page says where it went.
    await dovra.page.click('#history-export-btn');
    assert.deepEqual(await dovra.waitCalls('export_update_history'), [{}]);
    await dovra.waitState((st) => st.toast === 'Exported the history to quorvane-update-history.csv', 'the toast');
  }));

  await t.test('one board, from its row; Escape gives the focus back to its button', () => withPage(
    options({ entries: HISTORY, damaged: 0 }), async (dovra) => {
      await dovra.page.click('#board-table-body tr:first-child .btn-history');
      const s = await dovra.waitState((st) => st.history?.rows.length > 0, 'the entries');
      assert.deepEqual(await dovra.calls('get_update_history'), [{ id: 'r1' }]);
      assertFields(s.history, { title: 'Update History: stage-left', damaged: null });
      assert.deepEqual(s.history.rows.map((r) => r[3]), ['No data after update', 'Could not start']);
      assert.equal(await dovra.page.getAttribute('#board-table-body tr:first-child .btn-history', 'aria-label'),
        'Update history of stage-left');
      await dovra.page.click('#history-export-btn');
      assert.deepEqual(await dovra.waitCalls('export_update_history'), [{ id: 'r1' }]);
      await dovra.page.keyboard.press('Escape');
      assertFields(await dovra.state(), { history: null });
      assert.equal(await dovra.page.evaluate(() => document.activeElement.className), 'btn-history');
    }));

  const quiet = [
    { what: 'nothing recorded', history: { entries: [], damaged: 0 }, status: 'No update is recorded yet.', damaged: null },
    { what: 'nothing readable: only damaged lines', history: { entries: [], damaged: 1 },
      status: 'No update is recorded yet.', damaged: '1 damaged line skipped' },
    { what: 'refused', answers: { get_update_history: { error: 'History unreadable' } },
      status: 'Could not read the history: History unreadable', damaged: null },
    { what: 'an answer that is no history', answers: { get_update_history: { ok: { entries: 'x', damaged: -3 } } },
      status: 'No update is recorded yet.', damaged: null },
  ];
  for (const c of quiet) {
    await t.test(c.what, () => withPage(options(c.history ?? { entries: [], damaged: 0 }, c.answers), async (dovra) => {
      await dovra.page.click('#history-btn');
      const s = await dovra.waitState((st) => st.history && st.history.status !== 'Loading…', 'the answer');
      assert.deepEqual(s.history, { title: 'Update History', status: c.status, damaged: c.damaged, rows: [], export: false });
    }));
  }

  await t.test('an answer for an earlier opening is not shown in a later one', () => withPage(
    options({ entries: HISTORY, damaged: 0 }, { get_update_history: { defer: true } }), async (dovra) => {
      await dovra.page.click('#history-btn');
      await dovra.page.keyboard.press('Escape');
      await dovra.page.click('#board-table-body tr:nth-child(2) .btn-history');
      await dovra.settle('get_update_history', { ok: { entries: HISTORY, damaged: 0 } });
      assertFields((await dovra.state()).history, { title: 'Update History: rack-3-a-host', status: 'Loading…', rows: [] });
      await dovra.settle('get_update_history', { ok: { entries: [HISTORY[0]], damaged: 0 } });
      assert.equal((await dovra.state()).history.rows.length, 1);
    }));
});

test('a row offers its history only for a board with an id', async () => {
  await withPage({ answers: { list_boards: { ok: FLEET } } }, async (dovra) => {
    const labels = await dovra.page.evaluate(() => [...document.querySelectorAll('#board-table-body tr')]
      .map((tr) => tr.querySelector('.btn-history')?.getAttribute('aria-label') ?? null));
    assert.deepEqual(labels, ['Update history of stage-left', 'Update history of rack-3-a-host', null]);
  });
});

test('no axe violations in the history, in either theme', async (t) => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [what, history] of [['entries of every outcome', { entries: HISTORY, damaged: 2 }],
      ['nothing recorded', { entries: [], damaged: 0 }]]) {
      await t.test(`${colorScheme}: ${what}`, () => withPage({ axe: true, colorScheme,
        answers: { list_boards: { ok: FLEET } }, history }, async (dovra) => {
        await dovra.page.click('#history-btn');
        await dovra.waitState((s) => s.history && s.history.status !== 'Loading…', 'the history');
        assert.deepEqual(await dovra.axe(), []);
      }));
    }
  }
});

test('screenshot of the history', async (t) => {
  const rows = [
    board({ id: 's1', hostname: 'stage-left', ip: '198.51.100.11', firmware_version: '1.5.0', receiving_data: true,
      frame_rate: 29.97, uptime: '3 minutes' }),
    board({ id: 's2', hostname: 'stage-right', ip: '198.51.100.12', firmware_version: '1.5.0', uptime: '4 minutes' }),
    board({ id: 's3', hostname: 'foyer-wall', ip: '198.51.100.13', firmware_version: '1.5.0', uptime: '6 minutes' }),
    board({ id: 's4', hostname: 'bar-ceiling', ip: '198.51.100.14', uptime: '6 hours' }),
  ];
  const history = [
    { time_unix: 1740830400, id: 's1', ip: '198.51.100.11', name: 'stage-left', from_version: '1.4.2',
      to_version: '1.5.0', outcome: 'updated', seconds: 48, rollout: 1740830000 },
    { time_unix: 1740830350, id: 's2', ip: '198.51.100.12', name: 'stage-right', from_version: '1.4.2',
      to_version: '1.5.0', outcome: 'no-data', seconds: 109, rollout: 1740830000 },
    { time_unix: 1740830200, id: 's3', ip: '198.51.100.13', name: 'foyer-wall', from_version: '1.4.2',
      to_version: '1.5.0', outcome: 'updated', seconds: 41, rollout: 1740830000 },
    { time_unix: 1740830100, id: 's5', ip: '198.51.100.15', name: 'rack-3-a', from_version: '1.4.2',
      to_version: null, outcome: 'not-back', seconds: 300, rollout: 1740830000 },
    { time_unix: 1740743700, id: 's4', ip: '198.51.100.14', name: 'bar-ceiling', from_version: '1.4.2',
      to_version: '1.4.2', outcome: 'unchanged', seconds: 52, rollout: null },
    { time_unix: 1740657300, id: 's1', ip: '198.51.100.11', name: 'stage-left', from_version: '1.4.1',
      to_version: '1.4.2', outcome: 'updated', seconds: 45, rollout: null },
  ];
  for (const colorScheme of ['light', 'dark']) {
    await t.test(colorScheme, () => withPage({ colorScheme, viewport: { width: 820, height: 600 },
      answers: { list_boards: { ok: rows } }, history: { entries: history, damaged: 1 } }, async (dovra) => {
      await dovra.emit('scan-state', { scanning: false });
      await dovra.emit('update-rollout-finished', { rollout: 1740830000, updated: 3, not_started: [], cancelled: false,
        failed: [{ ip: '198.51.100.12', outcome: 'no-data' }, { ip: '198.51.100.15', outcome: 'not-back' }] });
      await dovra.page.click('#history-btn');
      await dovra.waitState((s) => s.history?.rows.length === history.length, 'the history');
      await dovra.page.mouse.move(0, 0);
      await keepScreenshot(dovra.page, `update-history-${colorScheme}.png`);
    }));
  }
});
