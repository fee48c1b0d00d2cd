// The board table: cells, status line, re-rendering, row clicks, toasts,
// rescanning, start-up and hostile board texts.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertFields, board, entry, keepScreenshot, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();

const bar = (width, label, extra = {}) => ({
  width, indeterminate: false, moving: false, inTrack: true, label, ...extra,
});
const movingBar = (label) => ({ width: '', indeterminate: true, moving: true, inTrack: true, label });

test('each cell renders its board state', async (t) => {
  const cases = [
    { what: 'factory firmware shows only the awaiting badge, even while updating with an update offered',
      board: { firmware_version: 'factory', update_state: 'updating', update_progress: { progress: 1, total: 2 },
        update_available: true, update_label: 'Update to 1.5.0' },
      expect: { firmware: 'Awaiting setup', badge: 'Awaiting setup', firmwareVersion: null,
        updateButton: null, progress: null, updating: true } },
    { what: 'starting without progress: moving indeterminate bar',
      board: { update_state: 'starting' },
      expect: { progress: movingBar('Updating…'), updating: true, updateButton: null } },
    { what: 'reconnecting without progress: still bar at 0%',
      board: { update_state: 'reconnecting', update_progress: null },
      expect: { progress: bar('0%', 'Reconnecting…'), updating: true } },
    { what: 'reconnecting with progress keeps its label',
      board: { update_state: 'reconnecting', update_progress: { progress: 200, total: 200 } },
      expect: { progress: bar('100%', 'Reconnecting…') } },
    { what: '50 of 200 is 25%',
      board: { update_state: 'updating', update_progress: { progress: 50, total: 200 } },
      expect: { progress: bar('25%', 'Updating… 25%'), firmwareVersion: '1.4.2' } },
    { what: 'the percentage is rounded (2 of 3 is 67%)',
      board: { update_state: 'started', update_progress: { progress: 2, total: 3 } },
      expect: { progress: bar('67%', 'Updating… 67%') } },
    { what: 'a total of 0 counts as no progress',
      board: { update_state: 'updating', update_progress: { progress: 5, total: 0 } },
      expect: { progress: movingBar('Updating…') } },
    { what: 'an updating board shows progress instead of its offered update',
      board: { update_state: 'updating', update_progress: { progress: 1, total: 4 },
        update_available: true, update_label: 'Update to 1.5.0' },
      expect: { progress: bar('25%', 'Updating… 25%'), updateButton: null } },
    { what: 'an offered update shows its label as a button under the version',
      board: { update_available: true, update_label: 'Update to 1.5.0' },
      expect: { firmware: '1.4.2Update to 1.5.0', firmwareVersion: '1.4.2',
        updateButton: 'Update to 1.5.0', progress: null, updating: false } },
    { what: 'an update without a label offers no button',
      board: { update_available: true, update_label: '' },
      expect: { firmware: '1.4.2', updateButton: null } },
    { what: 'a state other than the four running ones is not updating',
      board: { update_state: 'done', update_available: true, update_label: 'Update' },
      expect: { updating: false, progress: null, updateButton: 'Update' } },
    { what: 'empty texts show dashes and the name falls back to the IP',
      board: { ip: '198.51.100.77', hostname: '', board_type: '', firmware_version: '' },
      expect: { name: '198.51.100.77', nameOpenIp: '198.51.100.77', type: '—', firmware: '—' } },
    { what: 'no host name and no IP',
      board: { ip: '', hostname: '' },
      expect: { name: 'Unknown', nameOpenIp: '', ip: '—', ipOpenIp: '', copyIp: '' } },
    { what: 'IP cell: link and copy button with its icon',
      board: { ip: '198.51.100.78', hostname: 'bench-3' },
      expect: { cells: 7, name: 'bench-3', nameOpenIp: '198.51.100.78', ip: '198.51.100.78',
        ipOpenIp: '198.51.100.78', copyIp: '198.51.100.78', copyTitle: 'Copy IP', copyIcon: '16x16' } },
    { what: 'receiving at 29.6 fps shows 30 fps',
      board: { receiving_data: true, frame_rate: 29.6 },
      expect: { data: '30 fps', dot: { kind: 'receiving', label: 'Receiving data' }, dataMuted: false } },
    { what: 'receiving without a frame rate shows Active',
      board: { receiving_data: true, frame_rate: null },
      expect: { data: 'Active', dot: { kind: 'receiving', label: 'Receiving data' } } },
    { what: 'not receiving shows a grey dot and Idle',
      board: { receiving_data: false, frame_rate: 25 },
      expect: { data: 'Idle', dot: { kind: 'idle', label: 'Idle' }, dataMuted: false } },
    { what: 'unknown data flow is a muted dash',
      board: { receiving_data: null },
      expect: { data: '—', dot: null, dataMuted: true } },
    { what: 'pending: muted data dash and pulsing Scanning… up time',
      board: { enrichment_status: 'pending', uptime: null, receiving_data: true, frame_rate: 30 },
      expect: { data: '—', dot: null, dataMuted: true, uptime: 'Scanning…', uptimeClass: 'scanning' } },
    { what: 'failed without up time: Unreachable',
      board: { enrichment_status: 'failed', uptime: null },
      expect: { uptime: 'Unreachable', uptimeClass: 'muted' } },
    { what: 'a known up time is shown even after a failed refresh',
      board: { enrichment_status: 'failed', uptime: '3d 2h' },
      expect: { uptime: '3d 2h', uptimeClass: '' } },
    { what: 'ok without up time: muted dash',
      board: { uptime: '' },
      expect: { uptime: '—', uptimeClass: 'muted' } },
  ];

  await withPage({}, async (dovra) => {
    const boards = cases.map((c, i) => board({ id: `b${i}`, ip: `198.51.100.${100 + i}`, ...c.board }));
    await dovra.emit('boards-updated', boards);
    const rows = await dovra.allRows();
    assert.equal(rows.length, cases.length);
    for (const [i, c] of cases.entries()) {
      await t.test(c.what, () => assertFields(rows[i], c.expect, c.what));
    }
  });
});

test('status line and board area follow scans and lists', async () => {
  const three = [1, 2, 3].map((n) => board({ id: `b${n}`, ip: `198.51.100.${n}`, hostname: `q${n}` }));
  const stage = 'Sweeping 198.51.100.0/24…';
  const scanningNoBoards = { emptyState: false, table: false, statusScanning: true };
  const steps = [
    { what: 'initial look',
      expect: { status: 'Scanning for boards…', ...scanningNoBoards } },
    { what: 'a scan ends with no boards', list: [], emit: ['scan-state', { scanning: false }],
      expect: { status: 'No boards found', statusScanning: false, emptyState: true, table: false } },
    { what: 'a new scan with no boards hides the panel and shows its trimmed stage',
      emit: ['scan-state', { scanning: true, message: `  ${stage}  ` }],
      expect: { status: stage, ...scanningNoBoards } },
    { what: 'a scan report without a message keeps the stage text',
      emit: ['scan-state', { scanning: true }], expect: { status: stage, ...scanningNoBoards } },
    { what: 'a blank message keeps the stage text too',
      emit: ['scan-state', { scanning: true, message: '   ' }], expect: { status: stage, ...scanningNoBoards } },
    { what: 'three boards arrive during the scan',
      emit: ['boards-updated', three],
      expect: { status: `3 Boards found! · ${stage}`, statusScanning: true, table: true, emptyState: false,
        rowCount: 3 } },
    { what: 'the scan ends and the list is read again',
      list: three.slice(0, 1), emit: ['scan-state', { scanning: false, message: 'Done' }],
      expect: { status: '1 Board found!', statusScanning: false, table: true, rowCount: 1 } },
    { what: 'a scan start with boards listed keeps the table',
      emit: ['scan-state', { scanning: true, message: 'Refreshing boards…' }],
      expect: { status: '1 Board found! · Refreshing boards…', statusScanning: true, table: true,
        emptyState: false } },
    { what: 'the list empties during the scan: neither table nor panel',
      emit: ['boards-updated', []],
      expect: { status: 'Refreshing boards…', ...scanningNoBoards, rowCount: 0 } },
    { what: 'the scan ends with an empty list',
      list: [], emit: ['scan-state', { scanning: false }],
      expect: { status: 'No boards found', statusScanning: false, emptyState: true, table: false } },
    { what: 'a scan without a message after an ended one uses the default text',
      emit: ['scan-state', { scanning: true }],
      expect: { status: 'Scanning for boards…', ...scanningNoBoards } },
    { what: 'boards-updated without a payload counts as an empty list',
      emit: ['boards-updated', null], expect: { status: 'Scanning for boards…', ...scanningNoBoards } },
    { what: 'a scan-state without a payload counts as a scan end',
      list: three, emit: ['scan-state', null],
      expect: { status: '3 Boards found!', statusScanning: false, table: true, rowCount: 3 } },
  ];

  await withPage({}, async (dovra) => {
    for (const step of steps) {
      if (step.list) await dovra.setAnswer('list_boards', { ok: step.list });
      if (step.emit) await dovra.emit(...step.emit);
      const state = await dovra.waitState(
        (s) => Object.entries(step.expect).every(([k, v]) => s[k] === v), step.what);
      assertFields(state, step.expect, step.what);
    }
  });
});

// In the page: hands `list` to the page and collects the document's changes up to the
// frame after it; returns the nodes they touched, named by the row they are in.
function emitWatched(list) {
  const touched = [];
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      // The live region speaks a moment after a change: an earlier status may land here.
      if (node && node.closest('#announcer')) continue;
      const row = node && node.closest('#board-table-body > tr');
      touched.push(row ? `row ${row.dataset.marker}` : (node.id || node.className || node.tagName));
    }
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  window.__dovraFake.emit('boards-updated', list);
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    observer.disconnect();
    resolve(touched);
  })));
}

test('rows are updated in place, keyed by board id; an identical list changes nothing', async () => {
  const boards = [
    board({ id: 'b1', ip: '198.51.100.1', hostname: 'alpha', update_available: true, update_label: 'Update to 1.5.0' }),
    board({ id: 'b2', ip: '198.51.100.2', hostname: 'beta' }),
    board({ id: 'b3', ip: '198.51.100.3', hostname: 'gamma' }),
  ];
  await withPage({}, async (dovra) => {
    const { page } = dovra;
    const changesBy = (list) => page.evaluate(emitWatched, list);
    // Each row carries the id of the board it was made for.
    const markers = () => page.evaluate(() => [...document.querySelectorAll('#board-table-body > tr')]
      .map((tr) => tr.dataset.marker || 'new'));

    await dovra.emit('boards-updated', boards);
    await page.evaluate(() => {
      document.querySelectorAll('#board-table-body > tr').forEach((tr, i) => { tr.dataset.marker = `b${i + 1}`; });
    });

    assert.deepEqual(await changesBy(structuredClone(boards)), [], 'an identical list changed the page');
    // The skip still refreshes the status line.
    await dovra.emit('scan-state', { scanning: true, message: 'Probing…' });
    await dovra.emit('boards-updated', structuredClone(boards));
    assert.equal((await dovra.state()).status, '3 Boards found! · Probing…');

    const changed = structuredClone(boards);
    changed[1].uptime = '2h 15m';
    const touched = await changesBy(changed);
    assert.ok(touched.length > 0 && touched.every((t) => t === 'row b2'), `changes outside beta's row: ${touched}`);
    assert.deepEqual(await markers(), ['b1', 'b2', 'b3']);
    assert.equal((await dovra.rows())[1].uptime, '2h 15m');

    // A new name moves the row with it; a board that is gone takes its row along; a
    // new board gets a new row.
    const renamed = [changed[1], { ...changed[0], hostname: 'zulu' }, board({ id: 'b4', ip: '198.51.100.4', hostname: 'delta' })];
    await dovra.emit('boards-updated', renamed);
    assert.deepEqual(await markers(), ['b2', 'b1', 'new']);
    assert.deepEqual((await dovra.rows()).map((r) => r.name), ['beta', 'zulu', 'delta']);

    // The update button of a row updated in place offers the board as it is now.
    await page.click('#board-table-body tr:nth-child(2) .btn-update-inline');
    assert.match((await dovra.state()).modal.body, /^Update zulu \(198\.51\.100\.1\)\?/);
    await page.click('#update-cancel-btn');

    // Two records with one id (a list the page must still show whole) get a row each.
    await dovra.emit('boards-updated', [changed[1], { ...changed[1], ip: '198.51.100.9' }]);
    assert.deepEqual((await dovra.rows()).map((r) => r.ip), ['198.51.100.2', '198.51.100.9']);
  });
});

test('lists that arrive within one frame are rendered once, from the latest', async () => {
  const fleet = (minutes) => Array.from({ length: 10 }, (_, i) => board({
    id: `b${i}`, ip: `198.51.100.${10 + i}`, hostname: `board-${i}`, uptime: `${minutes} min`,
  }));
  // A window tall enough for all ten rows.
  await withPage({ viewport: { width: 820, height: 900 } }, async (dovra) => {
    await dovra.emit('boards-updated', fleet(0));
    assert.equal((await dovra.state()).rowCount, 10);
    const lists = Array.from({ length: 100 }, (_, k) => fleet(k + 1));
    const replaced = await dovra.page.evaluate((all) => {
      let uptimeCells = 0;
      const observer = new MutationObserver((records) => {
        for (const r of records) {
          uptimeCells += [...r.addedNodes].filter((n) => n.classList && n.classList.contains('uptime-cell')).length;
        }
      });
      observer.observe(document.getElementById('board-table-body'), { subtree: true, childList: true });
      for (const list of all) window.__dovraFake.emit('boards-updated', list);
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
        observer.disconnect();
        resolve(uptimeCells);
      })));
    }, lists);
    assert.equal(replaced, 10, 'each row was rendered once for the hundred lists');
    assert.deepEqual([...new Set((await dovra.rows()).map((r) => r.uptime))], ['100 min']);
  });
});

test('scan ends and update steps while a list read is out share one more read', async () => {
  const list = (tag) => [board({ id: 'b1', ip: '198.51.100.10', hostname: `board-${tag}` })];
  await withPage({ answers: { list_boards: { defer: true } } }, async (dovra) => {
    await dovra.ready();
    await dovra.settle('list_boards', { ok: list('first') });
    await dovra.emit('scan-state', { scanning: false });
    assert.equal((await dovra.calls('list_boards')).length, 2, 'a scan end reads the list');
    for (let i = 0; i < 20; i += 1) {
      await dovra.emit(i % 2 ? 'scan-state' : 'board-update-progress', i % 2 ? { scanning: false } : {});
    }
    assert.equal((await dovra.calls('list_boards')).length, 2, 'no read while one is out');
    await dovra.settle('list_boards', { ok: list('second') });
    await dovra.waitCalls('list_boards', 3);
    await dovra.settle('list_boards', { ok: list('third') });
    await dovra.frames();
    assert.equal((await dovra.calls('list_boards')).length, 3, 'the twenty requests cost one read');
    assert.deepEqual((await dovra.rows()).map((r) => r.name), ['board-third']);
  });
});

test('Update All button shows only for two or more updatable boards', async () => {
  const offer = (n, extra = {}) => board({
    id: `b${n}`, ip: `198.51.100.${n}`, update_available: true, update_label: 'Update to 1.5.0', ...extra,
  });
  const cases = [
    { what: 'two updatable', boards: [offer(1), offer(2)], expect: 'Update All (2)' },
    { what: 'three updatable and one without offer', boards: [offer(1), offer(2), offer(3), board()],
      expect: 'Update All (3)' },
    { what: 'one of two already updating', boards: [offer(1), offer(2, { update_state: 'starting' })],
      expect: null },
    { what: 'one of two without a label', boards: [offer(1), offer(2, { update_label: '' })], expect: null },
    { what: 'one offered only in the flag', boards: [offer(1), offer(2, { update_available: false })],
      expect: null },
  ];
  await withPage({}, async (dovra) => {
    for (const c of cases) {
      await dovra.emit('boards-updated', c.boards);
      assert.equal((await dovra.state()).updateAll, c.expect, c.what);
    }
  });
});

test('row clicks open or copy the board address', async (t) => {
  const boards = [
    board({ id: 'b1', ip: '198.51.100.5', hostname: 'alpha' }),
    board({ id: 'b2', ip: '', hostname: 'no-address' }),
  ];
  const row = (n, sel) => `#board-table-body tr:nth-child(${n}) ${sel}`;
  const cases = [
    { what: 'the name link opens the board', click: row(1, 'td:first-child a'),
      open: [{ ip: '198.51.100.5' }], copy: [], toast: null },
    { what: 'the IP link opens the board', click: row(1, '.ip-cell a'),
      open: [{ ip: '198.51.100.5' }], copy: [], toast: null },
    { what: 'the copy button copies and does not open', click: row(1, '.btn-copy'),
      open: [], copy: [{ text: '198.51.100.5' }], toast: 'Copied!' },
    { what: 'a click on the copy icon itself copies too', click: row(1, '.copy-icon'),
      open: [], copy: [{ text: '198.51.100.5' }], toast: 'Copied!' },
    { what: 'a failed open shows a toast', answers: { open_board_url: { error: 'no handler' } },
      click: row(1, 'td:first-child a'), open: [{ ip: '198.51.100.5' }], copy: [], toast: 'Could not open board' },
    { what: 'a failed copy is only logged', answers: { copy_to_clipboard: { error: 'clipboard busy' } },
      click: row(1, '.btn-copy'), open: [], copy: [{ text: '198.51.100.5' }], toast: null },
    { what: 'a board without an address opens nothing', click: row(2, 'td:first-child a'),
      open: [], copy: [], toast: null },
    { what: 'a board without an address copies nothing', click: row(2, '.btn-copy'),
      open: [], copy: [], toast: null },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({ answers: { list_boards: { ok: boards }, ...c.answers } }, async (dovra) => {
      const before = dovra.page.url();
      await dovra.page.click(c.click);
      const state = await dovra.state(); // a round trip lets the answer's continuation run
      assert.deepEqual(await dovra.calls('open_board_url'), c.open, 'open_board_url calls');
      assert.deepEqual(await dovra.calls('copy_to_clipboard'), c.copy, 'copy_to_clipboard calls');
      assert.equal(state.toast, c.toast, 'toast');
      assert.equal(dovra.page.url(), before, 'the link navigated');
    }));
  }
});

test('a toast hides 1500 ms after the latest one', async () => {
  const boards = [board({ ip: '198.51.100.5' })];
  await withPage({ clock: true, answers: { list_boards: { ok: boards }, open_board_url: { error: 'x' } } },
    async (dovra) => {
      const { page } = dovra;
      const toast = async () => (await dovra.state()).toast;
      await page.click('.btn-copy');
      assert.equal(await toast(), 'Copied!');
      await page.clock.runFor(1499);
      assert.equal(await toast(), 'Copied!');
      await page.clock.runFor(1);
      assert.equal(await toast(), null);

      await page.click('.btn-copy');
      await page.clock.runFor(1000);
      await page.click('td:first-child a'); // fails: a second toast restarts the timer
      assert.equal(await toast(), 'Could not open board');
      await page.clock.runFor(1499);
      assert.equal(await toast(), 'Could not open board');
      await page.clock.runFor(1);
      assert.equal(await toast(), null);
    });
});

test('Rescan is busy only while the command is outstanding', async (t) => {
  const one = [board({ ip: '198.51.100.5' })];
  const cases = [
    { what: 'no boards, success', boards: [], outcome: { ok: null },
      busyStatus: 'Checking known boards…', afterStatus: 'Checking known boards…', toast: null },
    { what: 'boards listed, success', boards: one, outcome: { ok: null },
      busyStatus: '1 Board found! · Refreshing boards…', afterStatus: '1 Board found! · Refreshing boards…', toast: null },
    { what: 'no boards, failure', boards: [], outcome: { error: 'no discovery' },
      busyStatus: 'Checking known boards…', afterStatus: 'No boards found', toast: 'Rescan failed' },
    { what: 'boards listed, failure', boards: one, outcome: { error: 'no discovery' },
      busyStatus: '1 Board found! · Refreshing boards…', afterStatus: '1 Board found!', toast: 'Rescan failed' },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage(
      { answers: { list_boards: { ok: c.boards }, rescan_network: { defer: true } } },
      async (dovra) => {
        await dovra.emit('scan-state', { scanning: false });
        await dovra.page.click('#rescan-btn');
        const busy = await dovra.state();
        assert.deepEqual(busy.rescan, { text: 'Scanning…', disabled: true, spinning: true });
        assertFields(busy, { status: c.busyStatus, statusScanning: true, emptyState: false });
        assert.deepEqual(await dovra.calls('rescan_network'), [{}]);

        await dovra.settle('rescan_network', c.outcome);
        const done = await dovra.state();
        assert.deepEqual(done.rescan, { text: 'Rescan', disabled: false, spinning: false });
        assertFields(done, { status: c.afterStatus, toast: c.toast });
      }));
  }
});

test('board texts from the network are shown as text, never as markup', async () => {
  const hostile = {
    hostname: '<img src=x onerror="window.__pwned=1">',
    board_type: '<script>window.__pwned=2</script>',
    firmware_version: '<svg onload="window.__pwned=3"></svg>',
    update_label: '<img src=y onerror="window.__pwned=4">',
    uptime: '<b>1h</b>',
  };
  const boards = [
    board({ id: 'b1', ip: '198.51.100.5', update_available: true, ...hostile }),
    board({ id: 'b2', ip: '198.51.100.6', update_available: true, ...hostile }),
  ];
  // A label and a note typed by someone are no safer.
  const inventory = [entry(boards[0], { label: '<img src=z onerror="window.__pwned=5">',
    note: '<script>window.__pwned=6</script>' })];
  await withPage({ answers: { list_boards: { ok: boards } }, inventory }, async (dovra) => {
    const { page } = dovra;
    const injected = () => page.evaluate(() => ({
      elements: document.querySelectorAll(
        'body img, body script, body b, body svg:not(.copy-icon):not(.note-icon):not(.gear-icon):not(.history-icon)')
          .length,
      pwned: window.__pwned ?? null,
    }));
    const [row] = await dovra.rows();
    assertFields(row, {
      name: hostile.hostname, type: hostile.board_type, firmwareVersion: hostile.firmware_version,
      updateButton: hostile.update_label, uptime: hostile.uptime, label: inventory[0].label,
    });
    assert.deepEqual(await injected(), { elements: 0, pwned: null }, 'table');

    await page.click('.btn-update-inline');
    assert.equal((await dovra.state()).modal.body,
      `Update ${hostile.hostname} (198.51.100.5)?\n\n${hostile.update_label}. `
      + 'The board will be offline for approximately 30 seconds.');
    assert.deepEqual(await injected(), { elements: 0, pwned: null }, 'single update dialog');
    await page.click('#update-cancel-btn');

    await page.click('#update-all-btn');
    const s = await dovra.waitState((st) => st.modal, 'the Update All dialog');
    assert.match(s.modal.body, /• <img src=x onerror="window.__pwned=1"> \(198\.51\.100\.6\) — <img src=y/);
    assert.deepEqual(await injected(), { elements: 0, pwned: null }, 'Update All dialog');
  });
});

test('start-up subscribes to the events before the first list_boards', async () => {
  const first = [board({ ip: '198.51.100.5', update_available: true, update_label: 'Update to 1.5.0' })];
  await withPage({ answers: { list_boards: { ok: first } } }, async (dovra) => {
    assert.deepEqual(await dovra.log(), [
      'invoke:get_table_sort', 'getVersion', 'listen:boards-updated', 'listen:scan-state',
      'listen:board-update-progress', 'listen:board-update-result', 'listen:update-sequence-finished',
      // The list is asked for at the next frame, so the inventory's read (not waited
      // for) goes out first.
      'listen:update-rollout-progress', 'listen:update-rollout-finished', 'listen:inventory-changed', 'invoke:get_inventory', 'invoke:list_boards',
    ]);
    assert.equal((await dovra.rows()).length, 1);

    // Update progress events re-read the list; their payload is not used.
    await dovra.setAnswer('list_boards', {
      ok: [{ ...first[0], update_state: 'updating', update_progress: { progress: 3, total: 4 } }],
    });
    await dovra.emit('board-update-progress', { ip: '198.51.100.9', state: 'bogus', progress: 1, total: 1 });
    const [row] = await dovra.rows();
    assertFields(row, { updating: true, progress: bar('75%', 'Updating… 75%') });

    // A failing re-read on an event is ignored and keeps the table.
    await dovra.setAnswer('list_boards', { error: 'busy' });
    await dovra.emit('board-update-progress', {});
    assert.equal((await dovra.state()).rowCount, 1);
  });

  // The files are served under the window's policy: an inline script is refused.
  await withPage({}, async (dovra) => {
    const result = await dovra.page.evaluate(async () => {
      const reported = new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', resolve, { once: true });
        setTimeout(resolve, 2000);
      });
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(script);
      await reported;
      const seen = window.__dovraFake.violations.splice(0);
      return { ran: window.__inlineRan === true, violations: seen.length };
    });
    assert.deepEqual(result, { ran: false, violations: 1 }, 'the Content-Security-Policy is not in force');
  });
});

test('start-up failures leave the initial look and are logged', async (t) => {
  const cases = [
    { what: 'no shell object', options: { noShell: true }, error: /dovraShell/ },
    { what: 'list_boards fails', options: { answers: { list_boards: { error: 'not ready' } } }, error: /not ready/ },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage(c.options, async (dovra) => {
      await dovra.until(() => document.readyState === 'complete', null, 'load');
      assertFields(await dovra.state(), {
        status: 'Scanning for boards…', emptyState: false, table: false, modal: null,
      });
      assert.ok(dovra.consoleErrors.some((e) => c.error.test(e)), `console errors: ${dovra.consoleErrors}`);
    }));
  }
});

test('screenshot of a table with boards in different states', async () => {
  const boards = [
    board({ id: 'a1', hostname: 'stage-left', ip: '198.51.100.11', board_type: 'Quorvane Pro',
      firmware_version: '1.4.2', update_state: 'updating', update_progress: { progress: 124, total: 200 },
      receiving_data: true, frame_rate: 29.97, uptime: '3 days' }),
    board({ id: 'a2', hostname: 'stage-right', ip: '198.51.100.12', board_type: 'Quorvane Pro',
      firmware_version: '1.4.2', update_state: 'reconnecting', receiving_data: false, uptime: '12 minutes' }),
    board({ id: 'a3', hostname: 'foyer-wall', ip: '198.51.100.13', board_type: 'Quorvane Mini',
      firmware_version: '1.3.9', update_available: true, update_label: 'Update to 1.4.2',
      receiving_data: true, frame_rate: 60, uptime: '18 hours' }),
    board({ id: 'a4', hostname: 'bar-ceiling', ip: '198.51.100.14', board_type: 'Quorvane Mini',
      firmware_version: '1.2.0', update_available: true, update_label: 'System update',
      receiving_data: true, frame_rate: null, uptime: '6 hours' }),
    board({ id: 'a5', hostname: 'quorvane-7f3a', ip: '198.51.100.15', board_type: 'Quorvane Mini',
      firmware_version: 'factory', receiving_data: false, uptime: '4 minutes' }),
    board({ id: 'a6', hostname: '', ip: '198.51.100.16', board_type: '', firmware_version: '',
      uptime: null, receiving_data: null, enrichment_status: 'pending' }),
    board({ id: 'a7', hostname: 'loading-dock', ip: '198.51.100.17', board_type: 'Quorvane Pro',
      firmware_version: '1.4.0', uptime: null, receiving_data: null, enrichment_status: 'failed' }),
  ];
  await withPage({ answers: { list_boards: { ok: boards } }, viewport: { width: 820, height: 700 } },
    async (dovra) => {
      await dovra.emit('scan-state', { scanning: false });
      const state = await dovra.state();
      assertFields(state, { status: '7 Boards found!', updateAll: 'Update All (2)', rowCount: 7 });
      await keepScreenshot(dovra.page, 'page.png');
    });
});
