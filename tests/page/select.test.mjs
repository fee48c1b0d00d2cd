// Choosing boards with the check boxes and updating them all at once or one at a
// time, the line that sums up a sequence of updates, the desktop notifications when
// updates finish, and the keyboard on these controls.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertFields, board, keepScreenshot, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();
const MINUTE = 60_000;

const offer = (overrides) => board({ update_available: true, update_label: 'Update to 1.5.0', ...overrides });
const result = (ip, outcome, version) => ({ ip, outcome, firmware_version: version });

// In the page: ticks or clears the box on the row of the board named `name`.
async function tick(dovra, name) {
  await dovra.page.locator('#board-table-body tr', { hasText: name }).locator('.row-select').click();
  await dovra.frames();
}
const chosenNames = async (dovra) => (await dovra.rows()).filter((r) => r.chosen).map((r) => r.name).sort();

const FLEET = [
  offer({ id: 'c1', hostname: 'stage-left', ip: '198.51.100.21' }),
  offer({ id: 'c2', hostname: 'stage-right', ip: '198.51.100.22' }),
  board({ id: 'c3', hostname: 'foyer', ip: '198.51.100.23' }),
  offer({ id: 'c4', hostname: 'dock', ip: '198.51.100.24', update_state: 'updating' }),
  offer({ id: '', hostname: 'bar', ip: '198.51.100.25' }),
];

test('choosing boards: row boxes, the header box for the rows shown, the button\'s count', async () => {
  await withPage({ answers: { list_boards: { ok: FLEET } } }, async (dovra) => {
    const { page } = dovra;
    const rows = await dovra.rows();
    assert.deepEqual(rows.map((r) => r.chooseLabel), ['Select stage-left (198.51.100.21)',
      'Select stage-right (198.51.100.22)', 'Select foyer (198.51.100.23)', 'Select dock (198.51.100.24)',
      'Select bar (198.51.100.25)']);
    assertFields(await dovra.state(), { updateSelected: null,
      chooseAll: { checked: false, indeterminate: false, disabled: false } });

    // Only boards with an update that is not running count.
    await tick(dovra, 'foyer');
    assertFields(await dovra.state(), { updateSelected: { text: 'Update selected (0)', disabled: true },
      chooseAll: { checked: false, indeterminate: true, disabled: false } });
    await tick(dovra, 'stage-left');
    await tick(dovra, 'dock');
    assertFields(await dovra.state(), { updateSelected: { text: 'Update selected (1)', disabled: false } });

    // The header box works on the rows the filter shows.
    await page.fill('#board-filter', 'stage');
    await dovra.frames();
    assertFields(await dovra.state(), { chooseAll: { checked: false, indeterminate: true, disabled: false } });
    await page.click('#select-all-boards');
    await dovra.frames();
    assertFields(await dovra.state(), { chooseAll: { checked: true, indeterminate: false, disabled: false },
      updateSelected: { text: 'Update selected (2)', disabled: false } });
    await page.fill('#board-filter', '');
    await dovra.frames();
    assert.deepEqual(await chosenNames(dovra), ['dock', 'foyer', 'stage-left', 'stage-right']);
    assertFields(await dovra.state(), { chooseAll: { checked: false, indeterminate: true, disabled: false } });

    // All shown: ticked; clicked again, none.
    await page.click('#select-all-boards');
    await dovra.frames();
    assert.equal((await chosenNames(dovra)).length, 5);
    assertFields(await dovra.state(), { chooseAll: { checked: true, indeterminate: false, disabled: false },
      updateSelected: { text: 'Update selected (3)', disabled: false } });
    await page.click('#select-all-boards');
    await dovra.frames();
    assert.deepEqual(await chosenNames(dovra), []);
    assertFields(await dovra.state(), { updateSelected: null,
      chooseAll: { checked: false, indeterminate: false, disabled: false } });

    await page.fill('#board-filter', 'nothing like it');
    await dovra.frames();
    assertFields(await dovra.state(), { chooseAll: { checked: false, indeterminate: false, disabled: true } });
  });
});

test('the choice follows the boards through new lists and sorting, and drops those that left', async () => {
  await withPage({ answers: { list_boards: { ok: FLEET } } }, async (dovra) => {
    await tick(dovra, 'stage-right');
    await tick(dovra, 'bar');  // no id: chosen by its address

    // New records, in another order, one renamed, with a new board in front.
    const moved = [board({ id: 'c9', hostname: 'newcomer', ip: '198.51.100.29' }),
      FLEET[4], FLEET[3], { ...FLEET[1], hostname: 'stage-right-2' }, FLEET[0], FLEET[2]];
    await dovra.emit('boards-updated', moved);
    assert.deepEqual(await chosenNames(dovra), ['bar', 'stage-right-2']);

    await dovra.page.click('.sort-btn[data-sort="name"]');
    await dovra.frames();
    assert.deepEqual(await chosenNames(dovra), ['bar', 'stage-right-2']);
    assertFields(await dovra.state(), { updateSelected: { text: 'Update selected (2)', disabled: false } });

    // Boards that left are no longer chosen, even when they come back.
    const without = moved.filter((b) => b.hostname !== 'bar');
    await dovra.emit('boards-updated', without);
    assertFields(await dovra.state(), { updateSelected: { text: 'Update selected (1)', disabled: false } });
    await dovra.emit('boards-updated', moved);
    assert.deepEqual(await chosenNames(dovra), ['stage-right-2']);
  });
});

test('Update selected: the dialog, and the ways to update', async (t) => {
  const OFFLINE = 'Each board will be offline for approximately 30 seconds. One or several at a time start the next '
    + 'board as each one ends, and start no more after the failures set below.';
  const body = 'Update 2 boards?\n\n'
    + '• stage-right (198.51.100.22) — Update to 1.5.0\n'
    + '• bar (198.51.100.25) — Update to 1.5.0\n\n'
    + `1 left out: no update on offer\n1 left out: updating already\n\n${OFFLINE}`;
  const ips = ['198.51.100.22', '198.51.100.25'];
  const cases = [
    { what: 'all at once, as Update All does', way: '#select-way-all', press: '#select-confirm-btn',
      command: 'start_all_updates', args: { ips }, answer: { ok: 2 }, toast: 'Updating 2 boards…', kept: false },
    { what: 'one at a time, as a rollout', way: '#select-way-one', press: '#select-confirm-btn',
      command: 'start_update_rollout', args: { ips, at_once: 1, max_failures: 1, require_data: false },
      answer: { ok: 2 }, kept: false },
    { what: 'all at once, refused: the choice stays', way: '#select-way-all', press: '#select-confirm-btn',
      command: 'start_all_updates', args: { ips }, answer: { error: 'No updates started' }, toast: 'Update failed',
      kept: true },
    { what: 'Cancel starts nothing', press: '#select-cancel-btn', command: null, kept: true },
  ];
  const COMMANDS = ['start_all_updates', 'start_update_rollout', 'start_updates_in_turn'];
  for (const c of cases) {
    await t.test(c.what, () => withPage(
      { answers: { list_boards: { ok: FLEET }, start_all_updates: c.answer, start_update_rollout: c.answer } },
      async (dovra) => {
        for (const name of ['stage-right', 'foyer', 'dock', 'bar']) await tick(dovra, name);
        await dovra.page.click('#update-selected-btn');
        await dovra.waitCalls('list_boards', 2);  // what is offered now
        const opened = await dovra.waitState((s) => s.selectModal, 'the dialog');
        assert.deepEqual(opened.selectModal, { title: 'Confirm Update Selected', body });
        assert.equal(await dovra.page.evaluate(() => document.activeElement.id), 'select-cancel-btn');

        if (c.way) await dovra.page.check(c.way);
        await dovra.page.click(c.press);
        for (const command of COMMANDS) {
          const calls = command === c.command ? await dovra.waitCalls(command) : await dovra.calls(command);
          assert.deepEqual(calls, command === c.command ? [c.args] : [], command);
        }
        assert.deepEqual(await dovra.calls('start_update'), []);
        const state = c.toast ? await dovra.waitState((s) => s.toast === c.toast, 'the toast')
          : await dovra.waitState((s) => s.selectModal === null, 'the dialog to close');
        assert.equal(state.selectModal, null);
        assert.deepEqual(await chosenNames(dovra), c.kept ? ['bar', 'dock', 'foyer', 'stage-right'] : []);
      }));
  }

  await t.test('one board, and nothing to update once the list has changed', () => withPage(
    { answers: { list_boards: { ok: FLEET } } }, async (dovra) => {
      await tick(dovra, 'stage-left');
      await dovra.page.click('#update-selected-btn');
      const opened = await dovra.waitState((s) => s.selectModal, 'the dialog');
      assert.equal(opened.selectModal.body.split('\n')[0], 'Update 1 board?');
      await dovra.page.keyboard.press('Escape');
      assert.equal((await dovra.state()).selectModal, null);

      await dovra.setAnswer('list_boards', { ok: [{ ...FLEET[0], update_state: 'starting' }, ...FLEET.slice(1)] });
      await dovra.page.click('#update-selected-btn');
      await dovra.waitState((s) => s.toast === 'None of the selected boards has an update', 'the toast');
      assert.equal((await dovra.state()).selectModal, null);
    }));

  await t.test('all at once sums up as Update All does', () => withPage(
    { answers: { list_boards: { ok: FLEET }, start_all_updates: { ok: 2 } } }, async (dovra) => {
      await tick(dovra, 'stage-left');
      await tick(dovra, 'stage-right');
      await dovra.page.click('#update-selected-btn');
      await dovra.waitState((s) => s.selectModal, 'the dialog');
      await dovra.page.check('#select-way-all');
      await dovra.page.click('#select-confirm-btn');
      await dovra.waitCalls('start_all_updates');
      await dovra.emit('board-update-result', result('198.51.100.21', 'updated', '1.5.0'));
      assert.equal((await dovra.state()).updateSummary, null);
      await dovra.emit('board-update-result', result('198.51.100.22', 'not-back', null));
      assert.equal((await dovra.state()).updateSummary, '1 updated · 1 did not come back');
    }));
});

test('a sequence\'s line sums it up for a minute and tells the desktop', async (t) => {
  const cases = [
    { what: 'stopped by a board that did not come back',
      payload: { updated: 2, stopped_at: '198.51.100.7', outcome: 'not-back',
        not_started: ['198.51.100.8', '198.51.100.9', '198.51.100.10'] },
      line: '2 updated · stopped at 198.51.100.7: did not come back · 3 not started' },
    { what: 'every board updated', payload: { updated: 3, stopped_at: null, outcome: null, not_started: [] },
      line: '3 updated' },
    { what: 'the last board stayed on its version',
      payload: { updated: 1, stopped_at: '198.51.100.8', outcome: 'unchanged', not_started: [] },
      line: '1 updated · stopped at 198.51.100.8: not updated' },
    { what: 'the first board could not start',
      payload: { updated: 0, stopped_at: '198.51.100.7', outcome: 'start-failed', not_started: ['198.51.100.8'] },
      line: 'stopped at 198.51.100.7: could not start · 1 not started' },
    { what: 'an outcome without words still names where it stopped',
      payload: { updated: 0, stopped_at: '198.51.100.7', outcome: 'toString', not_started: [] },
      line: 'stopped at 198.51.100.7' },
    { what: 'an address is text, not markup',
      payload: { updated: 1, stopped_at: '<b>x</b>', outcome: 'not-back', not_started: [] },
      line: '1 updated · stopped at <b>x</b>: did not come back' },
    { what: 'counts that are not counts are left out',
      payload: { updated: '4', stopped_at: 7, outcome: 'not-back', not_started: 'all' }, line: null },
    { what: 'no payload', payload: null, line: null },
  ];
  await withPage({ clock: true, answers: { list_boards: { ok: FLEET }, notify_desktop: { error: 'no desktop' } } },
    async (dovra) => {
      for (const c of cases) {
        await t.test(c.what, async () => {
          const told = (await dovra.calls('notify_desktop')).length;
          await dovra.emit('update-sequence-finished', c.payload);
          assert.equal((await dovra.state()).updateSummary, c.line);
          assert.equal(await dovra.page.locator('#update-summary b').count(), 0);
          assert.deepEqual((await dovra.calls('notify_desktop')).slice(told),
            c.line === null ? [] : [{ text: `Updates finished: ${c.line}` }]);
          await dovra.page.clock.runFor(MINUTE);
          assert.equal((await dovra.state()).updateSummary, null);
        });
      }
      assert.deepEqual(dovra.consoleErrors, [], 'a refused notification is no error');
    });
});

test('the desktop is told when a single update or an Update All finishes, once', async () => {
  const boards = [offer({ id: 'u1', hostname: 'stage-left', ip: '198.51.100.21' }),
    offer({ id: 'u2', hostname: '', ip: '198.51.100.22' }), offer({ id: 'u3', hostname: 'foyer', ip: '198.51.100.23' })];
  await withPage({ answers: { list_boards: { ok: boards }, start_all_updates: { ok: 2 } } }, async (dovra) => {
    const { page } = dovra;
    // One board on its own: its outcome, once.
    await page.click('#board-table-body tr:nth-child(2) .btn-update-inline');
    await page.click('#update-confirm-btn');
    await dovra.waitCalls('start_update');
    await dovra.emit('board-update-result', result('198.51.100.21', 'updated', '1.5.0'));  // not started here
    await dovra.emit('board-update-result', result('198.51.100.22', 'unchanged', '1.4.2'));
    await dovra.emit('board-update-result', result('198.51.100.22', 'updated', '1.5.0'));
    assert.deepEqual(await dovra.calls('notify_desktop'), [{ text: '198.51.100.22: Not updated — still 1.4.2' }]);

    // Update All: one line once all started have their outcome, none per board.
    await page.click('#update-all-btn');
    await dovra.waitState((s) => s.modal, 'the Update All dialog');
    await page.click('#update-confirm-btn');
    await dovra.waitCalls('start_all_updates');
    await dovra.emit('board-update-result', result('198.51.100.21', 'updated', '1.5.0'));
    assert.equal((await dovra.calls('notify_desktop')).length, 1);
    await dovra.emit('board-update-result', result('198.51.100.23', 'not-back', null));
    assert.deepEqual((await dovra.calls('notify_desktop')).slice(1),
      [{ text: 'Updates finished: 1 updated · 1 did not come back' }]);
  });
});

test('the keyboard reaches the new controls, and Enter and Space work them', async () => {
  await withPage({ answers: { list_boards: { ok: FLEET } } }, async (dovra) => {
    const { page } = dovra;
    const focused = () => page.evaluate(() => {
      const node = document.activeElement;
      return node.id || node.dataset.sort || node.className;
    });

    // The header: the box for all rows, then a sort button per column.
    await page.focus('#export-json-btn');
    const stops = [];
    for (let i = 0; i < 9; i += 1) {
      await page.keyboard.press('Tab');
      stops.push(await focused());
    }
    assert.deepEqual(stops, ['select-all-boards', 'name', 'label', 'type', 'firmware', 'ip', 'data', 'uptime',
      'row-select']);

    // Space ticks the row's box; Enter and Space sort.
    await page.keyboard.press('Space');
    await dovra.frames();
    assert.deepEqual(await chosenNames(dovra), ['stage-left']);
    await page.focus('.sort-btn[data-sort="name"]');
    await page.keyboard.press('Enter');
    await dovra.frames();
    assertFields(await dovra.state(), { sortedBy: 'name ascending' });
    await page.keyboard.press('Space');
    await dovra.frames();
    assertFields(await dovra.state(), { sortedBy: 'name descending' });

    await page.focus('#select-all-boards');
    await page.keyboard.press('Space');
    await dovra.frames();
    assert.equal((await chosenNames(dovra)).length, FLEET.length);

    // The button comes before Update All; Enter opens the dialog, whose controls Tab
    // walks; the arrow keys choose a way, which wakes its number field.
    await page.focus('#update-all-btn');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'update-selected-btn');
    await page.keyboard.press('Enter');
    await dovra.waitState((s) => s.selectModal, 'the dialog');
    assert.equal(await focused(), 'select-cancel-btn');
    const back = [];
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press('Shift+Tab');
      back.push(await focused());
    }
    assert.deepEqual(back, ['select-require-data', 'select-failures', 'select-way-one']);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'select-way-some');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'select-at-once');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('3');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');  // the data check on
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'select-confirm-btn');
    await page.keyboard.press('Space');
    assert.deepEqual(await dovra.waitCalls('start_update_rollout'),
      [{ ips: ['198.51.100.21', '198.51.100.22', '198.51.100.25'], at_once: 3, max_failures: 1, require_data: true }]);
  });
});

test('screenshot of a sorted table with boards chosen, at the window\'s default size', async () => {
  const rows = [
    offer({ id: 'p1', hostname: 'stage-left-wing', ip: '198.51.100.11', board_type: 'Quorvane Mini',
      receiving_data: true, frame_rate: 29.97, uptime: '3 days' }),
    offer({ id: 'p2', hostname: 'stage-right', ip: '198.51.100.12', board_type: 'Quorvane Pro',
      receiving_data: true, frame_rate: 60, uptime: '12 minutes' }),
    board({ id: 'p3', hostname: 'foyer-wall', ip: '198.51.100.13', firmware_version: '1.5.0', uptime: '18 hours' }),
    offer({ id: 'p4', hostname: 'bar-ceiling', ip: '198.51.100.14', uptime: '6 hours' }),
  ];
  await withPage({ answers: { list_boards: { ok: rows }, get_table_sort: { ok: { column: 'uptime', descending: true } } },
    viewport: { width: 820, height: 520 } }, async (dovra) => {
    await dovra.emit('scan-state', { scanning: false });
    await tick(dovra, 'stage-left-wing');
    await tick(dovra, 'bar-ceiling');
    await tick(dovra, 'foyer-wall');
    await dovra.page.mouse.move(0, 0);
    assertFields(await dovra.state(), { sortedBy: 'uptime descending', updateAll: 'Update All (3)',
      updateSelected: { text: 'Update selected (2)', disabled: false } });
    // Nothing scrolls sideways, and no text in the table is cut: not a name of 15
    // characters beside its box, not a header with its arrow. Labels are the user's
    // (up to 64 characters) and end in "…" where the column is short, as does the
    // host name shown greyed in their place.
    const cut = await dovra.page.evaluate(() => {
      const wider = (n) => n.scrollWidth > n.clientWidth;
      return [document.documentElement, document.querySelector('.app-main'),
        ...document.querySelectorAll('.board-table th, .board-table th *, .board-table td, .board-table td *')]
        .filter((n) => !n.closest('td.label-cell'))
        .filter((n) => !(n instanceof SVGElement) && n.clientWidth > 0 && wider(n))
        .map((n) => `${n.tagName} ${n.className}: ${n.textContent}`);
    });
    assert.deepEqual(cut, []);
    await keepScreenshot(dovra.page, 'choose-and-sort.png');
  });
});
