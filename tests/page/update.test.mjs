// A firmware update as the page shows it: progress on the row, the outcome in words
// for a minute, and after Update All one line that sums the outcomes up.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertFields, board, keepScreenshot, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();
const MINUTE = 60_000;

const offer = (overrides) => board({ update_available: true, update_label: 'Update to 1.5.0', ...overrides });
const result = (ip, outcome, version) => ({ ip, outcome, firmware_version: version });

test('one board: progress, then its outcome for a minute', async () => {
  const ip = '198.51.100.10';
  const before = offer({ ip });
  await withPage({ clock: true, answers: { list_boards: { ok: [before] } } }, async (dovra) => {
    const row = async () => (await dovra.rows())[0];
    const steps = [
      [{ update_state: 'starting', update_progress: { progress: 0, total: 100 } }, 'Updating…'],
      [{ update_state: 'updating', update_progress: { progress: 40, total: 100 } }, 'Updating… 40%'],
      [{ update_state: 'reconnecting', update_progress: { progress: 100, total: 100 } }, 'Reconnecting…'],
      // Back on the new version, a rollout waits for the board to receive data again.
      [{ update_state: 'checking-data', update_progress: { progress: 100, total: 100 } }, 'Checking data…'],
    ];
    for (const [fields, label] of steps) {
      await dovra.emit('boards-updated', [{ ...before, update_available: false, ...fields }]);
      const r = await row();
      assertFields(r, { updating: true, updateButton: null, outcome: null }, label);
      assert.equal(r.progress.label, label);
    }

    // The outcome waits while the row still shows the update, then replaces it.
    await dovra.emit('board-update-result', result(ip, 'updated', '1.5.0'));
    assert.equal((await row()).outcome, null);
    await dovra.emit('boards-updated', [{ ...before, update_available: false }]);
    assertFields(await row(), { updating: false, progress: null, firmwareVersion: '1.4.2',
      outcome: { text: 'Updated to 1.5.0', kind: 'updated' } });

    await dovra.page.clock.runFor(MINUTE - 1);
    assert.deepEqual((await row()).outcome, { text: 'Updated to 1.5.0', kind: 'updated' });
    await dovra.page.clock.runFor(1);
    assert.equal((await row()).outcome, null);
  });
});

test('outcome texts, and what is not an outcome', async (t) => {
  const ip = '198.51.100.20';
  const cases = [
    { what: 'updated to a version', payload: result(ip, 'updated', '1.5.0'),
      outcome: { text: 'Updated to 1.5.0', kind: 'updated' } },
    { what: 'updated, version unknown', payload: result(ip, 'updated', null), outcome: { text: 'Updated', kind: 'updated' } },
    { what: 'back on the old version: the offer shows again too', payload: result(ip, 'unchanged', '1.4.2'),
      offered: true, outcome: { text: 'Not updated — still 1.4.2', kind: 'unchanged' } },
    { what: 'unchanged, version unknown', payload: result(ip, 'unchanged', ''), outcome: { text: 'Not updated', kind: 'unchanged' } },
    { what: 'never came back', payload: result(ip, 'not-back', null),
      outcome: { text: 'Did not come back after the update', kind: 'not-back' } },
    { what: 'back on the new version, but no data came', payload: result(ip, 'no-data', '1.5.0'),
      outcome: { text: 'No data after update', kind: 'no-data' } },
    { what: 'another board', payload: result('198.51.100.21', 'updated', '1.5.0'), outcome: null },
    { what: 'an unknown outcome', payload: result(ip, 'exploded', '1.5.0'), outcome: null },
    { what: 'no address', payload: result('', 'updated', '1.5.0'), outcome: null },
    { what: 'no payload', payload: null, outcome: null },
    { what: 'a version is text, not markup', payload: result(ip, 'updated', '<b>9</b>'),
      outcome: { text: 'Updated to <b>9</b>', kind: 'updated' } },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({ answers: { list_boards: { ok: [board({ ip })] } } }, async (dovra) => {
      await dovra.emit('board-update-result', c.payload);
      if (c.offered) await dovra.emit('boards-updated', [offer({ ip })]);
      const [row] = await dovra.rows();
      assert.deepEqual(row.outcome, c.outcome);
      assert.equal(row.updateButton, c.offered ? 'Update to 1.5.0' : null);
      assert.equal(await dovra.page.locator('.update-outcome b').count(), 0);
    }));
  }

  await t.test('starting the board again takes its old outcome away', () => withPage(
    { answers: { list_boards: { ok: [offer({ ip })] } } }, async (dovra) => {
      await dovra.emit('board-update-result', result(ip, 'unchanged', '1.4.2'));
      assert.equal((await dovra.rows())[0].outcome.kind, 'unchanged');
      await dovra.page.click('.btn-update-inline');
      await dovra.page.click('#update-confirm-btn');
      await dovra.waitCalls('start_update');
      await dovra.emit('boards-updated', [offer({ ip, update_available: false })]);
      assert.equal((await dovra.rows())[0].outcome, null);
    }));
});

test('Update All sums up once every started update has its outcome', async (t) => {
  const boards = ['31', '32', '33', '34'].map((n) => offer({ id: `b${n}`, hostname: `board-${n}`, ip: `198.51.100.${n}` }));
  const ips = boards.map((b) => b.ip);
  async function confirmUpdateAll(dovra) {
    await dovra.page.click('#update-all-btn');
    await dovra.waitState((s) => s.modal, 'the Update All dialog');
    await dovra.page.click('#update-confirm-btn');
    assert.deepEqual(await dovra.waitCalls('start_all_updates'), [{ ips }]);
  }

  await t.test('three of four started; outcomes before and after the answer', () => withPage(
    { clock: true, answers: { list_boards: { ok: boards }, start_all_updates: { defer: true } } },
    async (dovra) => {
      await confirmUpdateAll(dovra);
      await dovra.emit('board-update-result', result(ips[0], 'updated', '1.5.0'));   // before the answer
      await dovra.emit('board-update-result', result('198.51.100.99', 'not-back', null));  // not in this batch
      await dovra.settle('start_all_updates', { ok: 3 });
      await dovra.waitState((s) => s.toast === 'Updating 3 boards…', 'the toast');
      assert.equal((await dovra.state()).updateSummary, null);
      await dovra.emit('board-update-result', result(ips[2], 'not-back', null));
      assert.equal((await dovra.state()).updateSummary, null);
      await dovra.emit('board-update-result', result(ips[1], 'updated', '1.5.0'));
      assert.equal((await dovra.state()).updateSummary, '2 updated · 1 did not come back');

      // Later outcomes start no new summary; the line goes after a minute.
      await dovra.emit('board-update-result', result(ips[3], 'unchanged', '1.4.2'));
      assert.equal((await dovra.state()).updateSummary, '2 updated · 1 did not come back');
      await dovra.page.clock.runFor(MINUTE);
      assert.equal((await dovra.state()).updateSummary, null);
    }));

  await t.test('every kind of outcome', () => withPage(
    { answers: { list_boards: { ok: boards }, start_all_updates: { ok: 4 } } },
    async (dovra) => {
      await confirmUpdateAll(dovra);
      for (const [ip, outcome] of [[ips[0], 'unchanged'], [ips[1], 'not-back'], [ips[2], 'updated'], [ips[3], 'updated']]) {
        await dovra.emit('board-update-result', result(ip, outcome, '1.5.0'));
      }
      assert.equal((await dovra.state()).updateSummary, '2 updated · 1 unchanged · 1 did not come back');
    }));

  await t.test('no summary when Update All failed', () => withPage(
    { answers: { list_boards: { ok: boards }, start_all_updates: { error: 'No updates started' } } },
    async (dovra) => {
      await confirmUpdateAll(dovra);
      await dovra.waitState((s) => s.toast === 'Update failed', 'the toast');
      for (const ip of ips) await dovra.emit('board-update-result', result(ip, 'updated', '1.5.0'));
      assertFields(await dovra.state(), { updateSummary: null });
      assert.equal((await dovra.rows()).filter((r) => r.outcome).length, 4);  // rows still tell
    }));
});

test('screenshot of updates in progress and their outcomes', async () => {
  const rows = [
    offer({ id: 'u1', hostname: 'stage-left', ip: '198.51.100.11', board_type: 'Quorvane Pro',
      receiving_data: true, frame_rate: 29.97, uptime: '3 days' }),
    offer({ id: 'u2', hostname: 'stage-right', ip: '198.51.100.12', board_type: 'Quorvane Pro',
      receiving_data: true, frame_rate: 60, uptime: '12 minutes' }),
    offer({ id: 'u3', hostname: 'foyer-wall', ip: '198.51.100.13', board_type: 'Quorvane Mini',
      firmware_version: '1.4.2', receiving_data: false, uptime: '18 hours' }),
    offer({ id: 'u4', hostname: 'bar-ceiling', ip: '198.51.100.14', board_type: 'Quorvane Mini',
      firmware_version: '1.4.2', uptime: '6 hours' }),
    offer({ id: 'u5', hostname: 'loading-dock', ip: '198.51.100.15', board_type: 'Quorvane Pro',
      firmware_version: '1.4.2', uptime: null, enrichment_status: 'failed' }),
  ];
  await withPage({ answers: { list_boards: { ok: rows }, start_all_updates: { ok: 3 } },
    viewport: { width: 820, height: 600 } }, async (dovra) => {
    await dovra.emit('scan-state', { scanning: false });
    await dovra.page.click('#update-all-btn');
    await dovra.waitState((s) => s.modal, 'the Update All dialog');
    await dovra.page.click('#update-confirm-btn');
    await dovra.waitCalls('start_all_updates');
    await dovra.emit('board-update-result', result('198.51.100.13', 'updated', '1.5.0'));
    await dovra.emit('board-update-result', result('198.51.100.14', 'unchanged', '1.4.2'));
    await dovra.emit('board-update-result', result('198.51.100.15', 'not-back', null));
    await dovra.emit('boards-updated', [
      { ...rows[0], update_available: false, update_state: 'updating', update_progress: { progress: 124, total: 200 } },
      { ...rows[1], update_available: false, update_state: 'reconnecting', update_progress: { progress: 100, total: 100 } },
      { ...rows[2], update_available: false, update_label: '', firmware_version: '1.5.0' },
      rows[3],
      { ...rows[4], update_available: false },
    ]);
    await dovra.page.mouse.move(0, 0);  // no row under the pointer
    await dovra.waitState((s) => s.toast === null, 'the toast to go');
    assertFields(await dovra.state(), { updateSummary: '1 updated · 1 unchanged · 1 did not come back' });
    await keepScreenshot(dovra.page, 'update.png');
  });
});
