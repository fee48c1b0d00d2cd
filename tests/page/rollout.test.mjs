// Rollouts as the page shows them: the Update selected dialog's ways and fields, and
// the line above the table while a rollout runs and once it ends (Cancel, Retry
// failed, dismiss).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  assertFields, board, entry, keepScreenshot, pagesOfOneBrowser, recordAnnouncements,
} from './harness.mjs';

const withPage = pagesOfOneBrowser();

const offer = (overrides) => board({ update_available: true, update_label: 'Update to 1.5.0', ...overrides });

// Three boards with an update (one receiving data, one labelled) and one without.
const FLEET = [
  offer({ id: 'r1', hostname: 'stage-left', ip: '198.51.100.31', receiving_data: true, frame_rate: 30 }),
  offer({ id: 'r2', hostname: 'rack-3-a-host', ip: '198.51.100.32' }),
  offer({ id: 'r3', hostname: '', ip: '198.51.100.33' }),
  board({ id: 'r4', hostname: 'foyer', ip: '198.51.100.34' }),
];
const IPS = FLEET.slice(0, 3).map((b) => b.ip);
const INVENTORY = [entry(FLEET[1], { label: 'rack-3-a' })];
const ROLLOUT = 1740830000;

const heard = (dovra) => dovra.page.evaluate(() => window.__announced.flat());

// Chooses every row by the header's box and opens the Update selected dialog.
async function openDialog(dovra) {
  await dovra.page.click('#select-all-boards');
  await dovra.frames();
  await dovra.page.click('#update-selected-btn');
  await dovra.waitState((s) => s.selectModal, 'the Update selected dialog');
}

// In the page: which of the dialog's fields can be used, and their values.
const dialogFields = () => Object.fromEntries(['select-at-once', 'select-failures', 'select-require-data'].map((id) => {
  const field = document.getElementById(id);
  return [id.slice('select-'.length), { on: !field.disabled, value: field.type === 'checkbox' ? field.checked : field.value }];
}));

test('the Update selected dialog: each way, its fields and what it sends', async (t) => {
  const fields = (atOnce, failures, data) => ({ 'at-once': atOnce, failures, 'require-data': data });
  const cases = [
    { what: 'opens on one at a time, the data check on as a chosen board receives data',
      fields: fields({ on: false, value: '4' }, { on: true, value: '1' }, { on: true, value: true }),
      sent: { command: 'start_update_rollout', args: { ips: IPS, at_once: 1, max_failures: 1, require_data: true } } },
    { what: 'no chosen board receives data: the check starts off', boards: [FLEET[1], FLEET[2]],
      fields: fields({ on: false, value: '4' }, { on: true, value: '1' }, { on: true, value: false }),
      sent: { command: 'start_update_rollout',
        args: { ips: IPS.slice(1), at_once: 1, max_failures: 1, require_data: false } } },
    { what: 'N at a time: 4 unless changed', way: '#select-way-some',
      fields: fields({ on: true, value: '4' }, { on: true, value: '1' }, { on: true, value: true }),
      sent: { command: 'start_update_rollout', args: { ips: IPS, at_once: 4, max_failures: 1, require_data: true } } },
    { what: 'N at a time at both ends of its range, every failure allowed, no data check', way: '#select-way-some',
      fill: { '#select-at-once': '32', '#select-failures': '3' }, uncheck: '#select-require-data',
      sent: { command: 'start_update_rollout', args: { ips: IPS, at_once: 32, max_failures: 3, require_data: false } } },
    { what: 'two at a time', way: '#select-way-some', fill: { '#select-at-once': '2' },
      sent: { command: 'start_update_rollout', args: { ips: IPS, at_once: 2, max_failures: 1, require_data: true } } },
    { what: 'all at once, as Update All: no failures to stop after', way: '#select-way-all',
      fields: fields({ on: false, value: '4' }, { on: false, value: '1' }, { on: false, value: true }),
      sent: { command: 'start_all_updates', args: { ips: IPS } } },
    ...[['33', 'above'], ['1', 'below'], ['2.5', 'a fraction'], ['', 'nothing']].map(([value, why]) => ({
      what: `boards at a time ${why} the range`, way: '#select-way-some', fill: { '#select-at-once': value },
      error: 'Boards at a time must be a whole number from 2 to 32.', focus: 'select-at-once' })),
    ...[['4', 'more than the boards'], ['0', 'none']].map(([value, why]) => ({
      what: `failures: ${why}`, fill: { '#select-failures': value },
      error: 'Failures to stop after must be a whole number from 1 to 3.', focus: 'select-failures' })),
    { what: 'the back end refuses: its words in the dialog, which stays open with the choice',
      way: '#select-way-some', answer: { error: 'A rollout is running' }, error: 'A rollout is running',
      sent: { command: 'start_update_rollout', args: { ips: IPS, at_once: 4, max_failures: 1, require_data: true } } },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({
      answers: { list_boards: { ok: c.boards ?? FLEET }, start_all_updates: { ok: 3 },
        ...(c.answer ? { start_update_rollout: c.answer } : {}) },
    }, async (dovra) => {
      const { page } = dovra;
      await openDialog(dovra);
      if (c.way) await page.check(c.way);
      if (c.fields) assert.deepEqual(await page.evaluate(dialogFields), c.fields);
      for (const [field, value] of Object.entries(c.fill ?? {})) await page.fill(field, value);
      if (c.uncheck) await page.uncheck(c.uncheck);
      await page.click('#select-confirm-btn');

      const commands = ['start_update_rollout', 'start_all_updates'];
      if (c.sent) await dovra.waitCalls(c.sent.command);
      for (const command of commands) {
        assert.deepEqual(await dovra.calls(command), c.sent?.command === command ? [c.sent.args] : [], command);
      }
      if (c.error) {
        await dovra.until(() => !document.getElementById('select-error').hidden, null, 'the error');
        assert.equal(await page.textContent('#select-error'), c.error);
        assert.ok((await dovra.state()).selectModal, 'the dialog stays open');
        if (c.focus) assert.equal(await page.evaluate(() => document.activeElement.id), c.focus);
        assert.equal((await dovra.rows()).filter((r) => r.chosen).length, (c.boards ?? FLEET).length, 'still chosen');
      } else {
        await dovra.waitState((s) => s.selectModal === null, 'the dialog to close');
        assert.equal((await dovra.rows()).filter((r) => r.chosen).length, 0, 'the choice went');
      }
    }));
  }

  await t.test('a refusal is gone when the dialog opens again, a failure field follows the boards', () => withPage(
    { answers: { list_boards: { ok: FLEET }, start_update_rollout: { error: 'A rollout is running' } } },
    async (dovra) => {
      await openDialog(dovra);
      await dovra.page.click('#select-confirm-btn');
      await dovra.until(() => !document.getElementById('select-error').hidden, null, 'the error');
      await dovra.page.keyboard.press('Escape');
      await dovra.page.click('#update-selected-btn');
      await dovra.waitState((s) => s.selectModal, 'the dialog again');
      assert.ok(await dovra.page.evaluate(() => document.getElementById('select-error').hidden));
      assert.equal(await dovra.page.getAttribute('#select-failures', 'max'), '3');
    }));
});

// Starts a rollout of the three boards with an update, N at a time with the
// settings given, from the dialog.
async function startFromDialog(dovra, { atOnce = '4', failures = '1' } = {}) {
  await openDialog(dovra);
  await dovra.page.check('#select-way-some');
  await dovra.page.fill('#select-at-once', atOnce);
  await dovra.page.fill('#select-failures', failures);
  await dovra.page.click('#select-confirm-btn');
  await dovra.waitState((s) => s.selectModal === null && s.rollout, 'the rollout line');
}

const progress = (counts) => ({ rollout: ROLLOUT, updated: 0, failed: 0, running: 0, waiting: 0, ...counts });
const finished = (fields) => ({ rollout: ROLLOUT, updated: 0, failed: [], not_started: [], cancelled: false, ...fields });

test('while a rollout runs: the line with its counts, said at the start only, and Cancel', async (t) => {
  await t.test('counts and Cancel', () => withPage({ answers: { list_boards: { ok: FLEET },
    cancel_update_rollout: { ok: 2 } } }, async (dovra) => {
    await dovra.page.evaluate(recordAnnouncements);
    await startFromDialog(dovra);
    assertFields(await dovra.state(), { rollout: {
      text: 'Rollout: 0 updated · 0 failed · 0 running · 3 waiting', buttons: ['Cancel'] } });
    await dovra.until(() => window.__announced.length > 0, null, 'the start said');

    const steps = [
      [{ running: 3 }, 'Rollout: 0 updated · 0 failed · 3 running · 0 waiting'],
      [{ updated: 1, running: 2 }, 'Rollout: 1 updated · 0 failed · 2 running · 0 waiting'],
      [{ updated: 1, failed: 1, running: 1 }, 'Rollout: 1 updated · 1 failed · 1 running · 0 waiting'],
      // Counts that are not counts show as none.
      [{ updated: '7', failed: -1, running: 1.5, waiting: null }, 'Rollout: 0 updated · 0 failed · 0 running · 0 waiting'],
    ];
    for (const [counts, text] of steps) {
      await dovra.emit('update-rollout-progress', progress(counts));
      assertFields(await dovra.state(), { rollout: { text, buttons: ['Cancel'] } }, text);
    }
    // No rollout named: not a progress event.
    await dovra.emit('update-rollout-progress', { updated: 9, failed: 0, running: 0, waiting: 0 });
    assert.equal((await dovra.state()).rollout.text, steps.at(-1)[1]);

    await dovra.page.click('#rollout-cancel-btn');
    assert.deepEqual(await dovra.waitCalls('cancel_update_rollout'), [{}]);
    await dovra.waitState((s) => s.toast === '2 boards will not be started', 'the toast');
    assert.ok(await dovra.page.isDisabled('#rollout-cancel-btn'), 'Cancel is sent once');
    await dovra.until(() => window.__announced.flat().includes('2 boards will not be started'), null, 'the cancel said');
    assert.deepEqual((await heard(dovra)).filter((line) => line.startsWith('Rollout')),
      ['Rollout started: 3 boards, 4 at a time'], 'the counts are not said');
  }));

  await t.test('Cancel refused: said, and it can be tried again', () => withPage({ answers: { list_boards: { ok: FLEET },
    cancel_update_rollout: { error: 'No rollout running' } } }, async (dovra) => {
    await startFromDialog(dovra);
    await dovra.page.click('#rollout-cancel-btn');
    await dovra.waitState((s) => s.toast === 'No rollout running', 'the toast');
    assert.equal(await dovra.page.isDisabled('#rollout-cancel-btn'), false);
  }));

  await t.test('counts that came before the answer stay', () => withPage({ answers: { list_boards: { ok: FLEET },
    start_update_rollout: { defer: true } } }, async (dovra) => {
    await openDialog(dovra);
    await dovra.page.click('#select-confirm-btn');
    await dovra.waitCalls('start_update_rollout');
    await dovra.emit('update-rollout-progress', progress({ running: 1, waiting: 2 }));
    await dovra.settle('start_update_rollout', { ok: 3 });
    await dovra.waitState((s) => s.selectModal === null, 'the dialog to close');
    assert.equal((await dovra.state()).rollout.text, 'Rollout: 0 updated · 0 failed · 1 running · 2 waiting');
  }));
});

test('a finished rollout names its failed boards; Retry failed starts exactly those again', async (t) => {
  // IPv6 addresses written out in full: ten of them make a line longer than a notification.
  const LONG = Array.from({ length: 10 }, (_, i) => `2001:0db8:0000:0000:0000:ffff:c633:64${10 + i}`);
  const cases = [
    { what: 'every board updated', payload: finished({ updated: 3 }),
      line: { text: 'Rollout finished: 3 updated', buttons: ['Dismiss'] } },
    { what: 'failures named by label, host name or address, with their outcome in words',
      payload: finished({ updated: 40, failed: [{ ip: IPS[1], outcome: 'not-back' }, { ip: IPS[2], outcome: 'no-data' },
        { ip: IPS[0], outcome: 'unchanged' }] }),
      line: { text: 'Rollout finished: 40 updated · 3 failed: rack-3-a (did not come back), '
        + '198.51.100.33 (no data after update), stage-left (unchanged)', buttons: ['Retry failed (3)', 'Dismiss'] } },
    { what: 'stopped by its failures: the boards not started counted',
      payload: finished({ updated: 1, failed: [{ ip: IPS[0], outcome: 'start-failed' }], not_started: [IPS[2]] }),
      line: { text: 'Rollout stopped: 1 updated · 1 failed: stage-left (could not start) · 1 not started',
        buttons: ['Retry failed (1)', 'Dismiss'] } },
    { what: 'cancelled', payload: finished({ updated: 0, failed: [{ ip: IPS[1], outcome: 'not-listed' }],
      not_started: [IPS[0], IPS[2]], cancelled: true }),
    line: { text: 'Rollout cancelled: 0 updated · 1 failed: rack-3-a (left the list) · 2 not started',
      buttons: ['Retry failed (1)', 'Dismiss'] } },
    { what: 'a board this page did not start, an unknown outcome, an address that is markup',
      payload: finished({ updated: 1, failed: [{ ip: '198.51.100.99', outcome: 'melted' }, { ip: '<b>x</b>', outcome: 7 },
        { ip: '', outcome: 'not-back' }, 'junk'] }),
      line: { text: 'Rollout finished: 1 updated · 2 failed: 198.51.100.99 (failed), <b>x</b> (failed)',
        buttons: ['Retry failed (2)', 'Dismiss'] } },
    { what: 'many failures: ten named, the rest counted',
      payload: finished({ failed: Array.from({ length: 12 }, (_, i) => ({ ip: `198.51.100.${100 + i}`, outcome: 'not-back' })) }),
      line: { text: `Rollout finished: 0 updated · 12 failed: ${Array.from({ length: 10 },
        (_, i) => `198.51.100.${100 + i} (did not come back)`).join(', ')}, 2 more`,
      buttons: ['Retry failed (12)', 'Dismiss'] } },
    { what: 'a line longer than a desktop notification takes: the notification is cut',
      payload: finished({ failed: LONG.map((ip) => ({ ip, outcome: 'not-back' })) }),
      line: { text: `Rollout finished: 0 updated · 10 failed: ${LONG.map((ip) => `${ip} (did not come back)`).join(', ')}`,
        buttons: ['Retry failed (10)', 'Dismiss'] },
      notified: `${`Rollout finished: 0 updated · 10 failed: ${LONG.map((ip) => `${ip} (did not come back)`).join(', ')}`
        .slice(0, 499)}…` },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({ answers: { list_boards: { ok: FLEET }, notify_desktop: { ok: null } },
      inventory: INVENTORY }, async (dovra) => {
      await dovra.page.evaluate(recordAnnouncements);
      await startFromDialog(dovra);
      await dovra.emit('update-rollout-progress', progress({ running: 3 }));
      await dovra.emit('update-rollout-finished', c.payload);
      assertFields(await dovra.state(), { rollout: c.line });
      assert.equal(await dovra.page.locator('#rollout-line b').count(), 0);
      await dovra.until((text) => window.__announced.flat().includes(text), c.line.text, 'the end said');
      assert.deepEqual(await dovra.calls('notify_desktop'), [{ text: c.notified ?? c.line.text }]);
      // Counts of the same rollout that come late change nothing.
      await dovra.emit('update-rollout-progress', progress({ running: 1 }));
      assertFields(await dovra.state(), { rollout: c.line });
      await dovra.page.click('#rollout-dismiss-btn');
      assertFields(await dovra.state(), { rollout: null });
      assert.equal(await dovra.page.evaluate(() => document.activeElement.id), 'history-btn');
    }));
  }

  await t.test('Retry failed: those addresses, the same settings, no more failures than boards', () => withPage(
    { answers: { list_boards: { ok: FLEET } }, inventory: INVENTORY }, async (dovra) => {
      await startFromDialog(dovra, { atOnce: '5', failures: '3' });
      await dovra.emit('update-rollout-finished', finished({ updated: 1,
        failed: [{ ip: IPS[2], outcome: 'no-data' }, { ip: IPS[1], outcome: 'not-back' }, { ip: IPS[2], outcome: 'no-data' }] }));
      await dovra.page.focus('#rollout-retry-btn');
      await dovra.page.keyboard.press('Enter');
      assert.deepEqual((await dovra.waitCalls('start_update_rollout', 2))[1],
        { ips: [IPS[2], IPS[1]], at_once: 5, max_failures: 2, require_data: true });
      const s = await dovra.waitState((st) => st.rollout?.buttons[0] === 'Cancel', 'the new rollout');
      assert.equal(s.rollout.text, 'Rollout: 0 updated · 0 failed · 0 running · 2 waiting');
      assert.equal(await dovra.page.evaluate(() => document.activeElement.id), 'rollout-cancel-btn');

      // The next one's names are the same boards' names.
      await dovra.emit('update-rollout-finished', finished({ rollout: ROLLOUT + 60, failed: [{ ip: IPS[1], outcome: 'not-back' }] }));
      assert.equal((await dovra.state()).rollout.text, 'Rollout finished: 0 updated · 1 failed: rack-3-a (did not come back)');
      await dovra.setAnswer('start_update_rollout', { error: 'A rollout is running' });
      await dovra.page.click('#rollout-retry-btn');
      await dovra.waitState((st) => st.toast === 'Could not retry: A rollout is running', 'the refusal');
      assert.deepEqual((await dovra.calls('start_update_rollout'))[2],
        { ips: [IPS[1]], at_once: 5, max_failures: 1, require_data: true });
      assertFields(await dovra.state(), { rollout: { text: 'Rollout finished: 0 updated · 1 failed: rack-3-a (did not come back)',
        buttons: ['Retry failed (1)', 'Dismiss'] } });
    }));

  await t.test('a rollout this page did not start (it was reloaded) is shown, without Retry', () => withPage(
    { answers: { list_boards: { ok: FLEET } } }, async (dovra) => {
      await dovra.emit('update-rollout-progress', progress({ running: 2, waiting: 5 }));
      assertFields(await dovra.state(), { rollout: { text: 'Rollout: 0 updated · 0 failed · 2 running · 5 waiting',
        buttons: ['Cancel'] } });
      await dovra.page.focus('#rollout-cancel-btn');
      await dovra.emit('update-rollout-finished', finished({ updated: 6, failed: [{ ip: IPS[0], outcome: 'not-back' }] }));
      assertFields(await dovra.state(), { rollout: { text: 'Rollout finished: 6 updated · 1 failed: 198.51.100.31 (did not come back)',
        buttons: ['Dismiss'] } });
      // The focus was on Cancel, which went: it stays on the line.
      assert.equal(await dovra.page.evaluate(() => document.activeElement.id), 'rollout-dismiss-btn');
    }));
});

// axe-core's checks in both themes on the dialog refusing, the line running (a row
// checking its data) and the line finished with Retry, on a row no-data outcome.
test('no axe violations in the dialog and the rollout\'s line, in either theme', async (t) => {
  const states = [
    { what: 'the dialog, several at a time, refused', async show(dovra) {
      await dovra.setAnswer('start_update_rollout', { error: 'A rollout is running' });
      await openDialog(dovra);
      await dovra.page.check('#select-way-some');
      await dovra.page.click('#select-confirm-btn');
      await dovra.until(() => !document.getElementById('select-error').hidden, null, 'the refusal');
    } },
    { what: 'running, a board checking its data', async show(dovra) {
      await startFromDialog(dovra);
      await dovra.emit('update-rollout-progress', progress({ updated: 1, running: 1, waiting: 1 }));
      await dovra.emit('boards-updated', [{ ...FLEET[0], update_available: false, update_state: 'checking-data',
        update_progress: { progress: 100, total: 100 } }, ...FLEET.slice(1)]);
    } },
    { what: 'finished with failures', async show(dovra) {
      await startFromDialog(dovra);
      await dovra.emit('update-rollout-finished', finished({ updated: 1, failed: [{ ip: IPS[0], outcome: 'no-data' },
        { ip: IPS[1], outcome: 'not-back' }] }));
      await dovra.emit('board-update-result', { ip: IPS[0], outcome: 'no-data', firmware_version: '1.5.0' });
    } },
  ];
  for (const colorScheme of ['light', 'dark']) {
    for (const state of states) {
      await t.test(`${colorScheme}: ${state.what}`, () => withPage({ axe: true, colorScheme,
        answers: { list_boards: { ok: FLEET } }, inventory: INVENTORY }, async (dovra) => {
        await state.show(dovra);
        await dovra.frames();
        assert.deepEqual(await dovra.axe(), []);
      }));
    }
  }
});

test('screenshot of the dialog with several at a time chosen', async (t) => {
  const rows = [
    offer({ id: 's1', hostname: 'stage-left', ip: '198.51.100.11', board_type: 'Quorvane Pro', receiving_data: true,
      frame_rate: 29.97, uptime: '3 days' }),
    offer({ id: 's2', hostname: 'stage-right', ip: '198.51.100.12', board_type: 'Quorvane Pro', receiving_data: true,
      frame_rate: 60, uptime: '12 minutes' }),
    offer({ id: 's3', hostname: 'foyer-wall', ip: '198.51.100.13', uptime: '18 hours' }),
    offer({ id: 's4', hostname: 'bar-ceiling', ip: '198.51.100.14', uptime: '6 hours' }),
    offer({ id: 's5', hostname: 'rack-3-a', ip: '198.51.100.15', uptime: '2 days', update_state: 'updating',
      update_available: false, update_progress: { progress: 60, total: 100 } }),
  ];
  for (const colorScheme of ['light', 'dark']) {
    await t.test(colorScheme, () => withPage({ colorScheme, viewport: { width: 820, height: 600 },
      answers: { list_boards: { ok: rows } } }, async (dovra) => {
      await dovra.emit('scan-state', { scanning: false });
      await dovra.page.click('#select-all-boards');
      await dovra.frames();
      await dovra.page.click('#update-selected-btn');
      await dovra.waitState((s) => s.selectModal, 'the dialog');
      await dovra.page.check('#select-way-some');
      await dovra.page.fill('#select-failures', '2');
      await dovra.page.mouse.move(0, 0);
      await keepScreenshot(dovra.page, `update-rollout-${colorScheme}.png`);
    }));
  }
});
