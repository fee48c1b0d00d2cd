// Finding what discovery misses: the Add board dialog, the "Why is my board missing?"
// panel (on request, and on its own after 30 s of an empty table), the filter box and
// the export of the rows shown.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { board, keepScreenshot, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const STATUSES = [
  { method: 'presence', name: 'Presence on UDP port 2405', works: true,
    summary: 'UDP port 2405 is bound; 4 probes sent, 0 announces heard.',
    advice: 'No board has answered. Add such a board by its address.', details: {} },
  { method: 'mdns', name: 'mDNS (avahi-daemon)', works: false,
    summary: `avahi-daemon cannot be reached: ${HOSTILE}.`,
    advice: 'Install and start them: sudo apt install avahi-daemon.', details: {} },
  { method: 'lldp', name: 'LLDP listener', works: true, summary: 'Listening on eth0.', advice: '', details: {} },
];

const SCREENSHOT_STATUSES = [
  { name: 'Presence on UDP port 2405', works: true, summary: 'UDP port 2405 is bound; 6 probes sent, 0 announces heard.',
    advice: 'No board has answered. Boards answer only on this network segment: a board behind a router, on another '
      + 'VLAN or over a VPN never hears the probes. Add such a board by its address.' },
  { name: 'mDNS (avahi-daemon)', works: false,
    summary: 'avahi-daemon cannot be reached: Daemon not running.',
    advice: 'mDNS browsing needs avahi-daemon and the system D-Bus. Install and start them: sudo apt install '
      + 'avahi-daemon, then sudo systemctl enable --now avahi-daemon.' },
  { name: 'LLDP listener', works: true, summary: 'Listening on eth0.', advice: '' },
  { name: 'ARP neighbours', works: true, summary: 'Reads the neighbour table with /usr/sbin/arp.', advice: '' },
  { name: 'Subnet sweep', works: true, summary: 'Sweeps 198.51.100.0/24. Skips 203.0.0.0/16: wider than /24.',
    advice: 'Networks wider than /24 are not swept: that would take thousands of probes. '
      + 'Add a board on such a network by its address.' },
  { name: 'Default host name (quorvane.local)', works: true, summary: 'quorvane.local resolves to 198.51.100.10.',
    advice: '' },
];

function dialogs(page) {
  return page.evaluate(() => {
    const $ = (sel) => document.querySelector(sel);
    const shown = (node) => node.checkVisibility();
    return {
      add: shown($('#add-board-modal')) ? {
        address: $('#add-board-address').value,
        error: shown($('#add-board-error')) ? $('#add-board-error').textContent : null,
        confirm: $('#add-board-confirm-btn').textContent,
        confirmDisabled: $('#add-board-confirm-btn').disabled,
        focused: document.activeElement === $('#add-board-address'),
      } : null,
      status: shown($('#status-modal')) ? {
        intro: $('#status-intro').textContent,
        items: [...document.querySelectorAll('#status-list > li')].map((li) => ({
          broken: li.classList.contains('broken'),
          lines: [...li.children].map((c) => c.textContent),
        })),
        elements: document.querySelectorAll('#status-list img, #status-list script').length,
      } : null,
      toast: shown($('#toast')) ? $('#toast').textContent : null,
    };
  });
}

test('Add board dialog', async (t) => {
  await t.test('opens empty and focused, in the style of the update dialog, and closes without a call', () =>
    withPage({}, async (dovra) => {
      const { page } = dovra;
      await page.click('#add-board-btn');
      assert.deepEqual((await dialogs(page)).add,
        { address: '', error: null, confirm: 'Add', confirmDisabled: false, focused: true });
      const look = await page.evaluate(() => [...document.querySelectorAll('.modal-dialog')]
        .slice(0, 2).map((d) => getComputedStyle(d).borderRadius + getComputedStyle(d).backgroundColor));
      assert.equal(look[0], look[1]);
      for (const close of ['#add-board-cancel-btn', 'Escape', 'backdrop']) {
        if ((await dialogs(page)).add === null) await page.click('#add-board-btn');
        if (close === 'Escape') await page.keyboard.press('Escape');
        else if (close === 'backdrop') await page.click('#add-board-modal', { position: { x: 4, y: 4 } });
        else await page.click(close);
        assert.equal((await dialogs(page)).add, null, close);
      }
      assert.deepEqual(await dovra.calls('add_board'), []);
    }));

  await t.test('an answer in error stays in the dialog, as text', () =>
    withPage({ answers: { add_board: { error: `No board answered at ${HOSTILE}` } } }, async (dovra) => {
      const { page } = dovra;
      await page.click('#add-board-btn');
      await page.fill('#add-board-address', HOSTILE);
      await page.press('#add-board-address', 'Enter');
      await dovra.until(() => !document.querySelector('#add-board-error').hidden, null, 'the error');
      const shown = await dialogs(page);
      assert.equal(shown.add.error, `No board answered at ${HOSTILE}`);
      assert.equal(shown.add.address, HOSTILE, 'what was typed stays for a correction');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#add-board-modal img').length), 0);
      assert.deepEqual(await dovra.calls('add_board'), [{ address: HOSTILE }]);
    }));

  await t.test('while the probe runs the button waits; success closes, says so and lists the board', () =>
    withPage({ answers: { add_board: { defer: true } } }, async (dovra) => {
      const { page } = dovra;
      await page.click('#add-board-btn');
      await page.fill('#add-board-address', ' 203.0.113.10 ');
      await page.click('#add-board-confirm-btn');
      await dovra.waitCalls('add_board');
      const waiting = (await dialogs(page)).add;
      assert.deepEqual([waiting.confirm, waiting.confirmDisabled], ['Adding…', true]);
      await page.click('#add-board-confirm-btn', { force: true });  // a second press sends nothing
      const added = board({ id: 'mdns-203.0.113.10', hostname: '203.0.113.10', ip: '203.0.113.10' });
      await dovra.setAnswer('list_boards', { ok: [added] });
      const listsBefore = (await dovra.calls('list_boards')).length;
      await dovra.settle('add_board', { ok: added });
      await dovra.waitCalls('list_boards', listsBefore + 1);
      const after = await dialogs(page);
      assert.equal(after.add, null);
      assert.equal(after.toast, 'Added 203.0.113.10');
      assert.deepEqual(await dovra.calls('add_board'), [{ address: ' 203.0.113.10 ' }]);
      await dovra.waitState((s) => s.rowCount === 1, 'the added row');
    }));
});

test('"Why is my board missing?" panel', async (t) => {
  await t.test('appears on its own when the table stayed empty for 30 s; shows texts as text', () =>
    withPage({ clock: true, answers: { discovery_status: { ok: STATUSES } } }, async (dovra) => {
      const { page } = dovra;
      await page.clock.runFor(28_000);
      assert.equal((await dialogs(page)).status, null);
      assert.deepEqual(await dovra.calls('discovery_status'), []);
      await page.clock.runFor(2_000);
      await dovra.waitCalls('discovery_status');
      await dovra.until(() => document.querySelectorAll('#status-list > li').length === 3, null, 'the statuses');
      const { status } = await dialogs(page);
      assert.equal(status.intro,
        'No boards have been found yet. What each way of finding boards can do on this computer:');
      assert.deepEqual(status.items, [
        { broken: false, lines: ['Presence on UDP port 2405: works', STATUSES[0].summary,
          `What to do: ${STATUSES[0].advice}`] },
        { broken: true, lines: ['mDNS (avahi-daemon): does not work', STATUSES[1].summary,
          `What to do: ${STATUSES[1].advice}`] },
        { broken: false, lines: ['LLDP listener: works', 'Listening on eth0.'] },
      ]);
      assert.equal(status.elements, 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);

      // From the panel, straight to adding a board.
      await page.click('#status-add-btn');
      const now = await dialogs(page);
      assert.equal(now.status, null);
      assert.ok(now.add);
      await page.clock.runFor(10 * 60_000);
      assert.equal((await dovra.calls('discovery_status')).length, 1, 'shown on its own only once');
    }));

  await t.test('a picture of the panel for the documentation', () =>
    withPage({ viewport: { width: 820, height: 720 }, answers: { discovery_status: { ok: SCREENSHOT_STATUSES } } },
      async (dovra) => {
      const { page } = dovra;
      await dovra.emit('scan-state', { scanning: true, message: 'Listening for boards…' });
      await page.click('#status-link');
      await dovra.until(() => document.querySelectorAll('#status-list > li').length === 6, null, 'the statuses');
      await keepScreenshot(page, 'status-panel.png');
    }));

  await t.test('stays away when a board was listed, even if it left again', () =>
    withPage({ clock: true, answers: { list_boards: { ok: [board()] } } }, async (dovra) => {
      const { page } = dovra;
      await dovra.waitState((s) => s.rowCount === 1, 'the row');
      await dovra.emit('boards-updated', []);
      await page.clock.runFor(60_000);
      assert.equal((await dialogs(page)).status, null);
      assert.deepEqual(await dovra.calls('discovery_status'), []);
    }));

  await t.test('the link opens it at any time; a failed check says so', () =>
    withPage({ answers: { list_boards: { ok: [board()] }, discovery_status: { error: 'Discovery is busy' } } },
      async (dovra) => {
        const { page } = dovra;
        const before = page.url();
        await page.click('#status-link');
        await dovra.waitCalls('discovery_status');
        await dovra.until(() => document.querySelector('#status-intro').textContent !== 'Checking…', null, 'answer');
        assert.equal((await dialogs(page)).status.intro, 'Could not check discovery: Discovery is busy');
        assert.equal(page.url(), before, 'the link navigated');
        await page.click('#status-close-btn');
        assert.equal((await dialogs(page)).status, null);
      }));
});

function fleet(count) {
  const types = ['Quorvane One', 'Quorvane Mini', 'Stage Box'];
  return Array.from({ length: count }, (_, i) => board({
    id: `id-${i}`,
    hostname: i === 7 ? HOSTILE : `board-${String(i).padStart(3, '0')}`,
    board_type: types[i % 3],
    ip: `198.51.${100 + Math.floor(i / 200)}.${10 + (i % 200)}`,
    firmware_version: i % 50 === 0 ? '2.0.0-BETA' : '1.4.2',
  }));
}

// The names of every row the table lists, scrolling through it.
const shownNames = async (dovra) => (await dovra.allRows()).map((r) => r.name);

test('the filter narrows 250 rows by name, type, address or firmware, in order', async () => {
  const boards = fleet(250);
  await withPage({ answers: { list_boards: { ok: boards } } }, async (dovra) => {
    const { page } = dovra;
    await dovra.emit('scan-state', { scanning: false });
    await dovra.waitState((s) => s.rowTotal === 250, '250 rows');
    const cases = [
      { query: 'BOARD-01', expect: boards.filter((b) => b.hostname.startsWith('board-01')) },
      { query: 'stage box', expect: boards.filter((b) => b.board_type === 'Stage Box') },
      { query: '198.51.101.', expect: boards.slice(200) },
      { query: 'beta', expect: boards.filter((b) => b.firmware_version === '2.0.0-BETA') },
      { query: '<img', expect: [boards[7]] },
      { query: '  board-249 ', expect: [boards[249]] },
      { query: 'nothing like it', expect: [] },
    ];
    for (const c of cases) {
      await page.fill('#board-filter', c.query);
      const state = await dovra.waitState((s) => s.rowTotal === c.expect.length, `rows for ${c.query}`);
      assert.deepEqual(await shownNames(dovra), c.expect.map((b) => b.hostname), c.query);
      assert.equal(state.status, `${c.expect.length} of 250 boards`, c.query);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('#board-table-body img').length), 0);

    // A new list goes through the same filter; clearing it shows all again.
    await page.fill('#board-filter', 'board-24');
    await dovra.emit('boards-updated', boards.slice(240));
    await dovra.waitState((s) => s.status === '10 of 10 boards', 'the filtered new list');
    await page.fill('#board-filter', '');
    const all = await dovra.waitState((s) => s.rowTotal === 10, 'all rows');
    assert.equal(all.status, '10 Boards found!');
    assert.deepEqual(await shownNames(dovra), boards.slice(240).map((b) => b.hostname));
  });
});

test('export sends the rows shown, in their order', async () => {
  const boards = fleet(12);
  const cases = [
    { what: 'CSV of a filtered list', filter: 'stage', button: '#export-csv-btn',
      answer: { ok: '/home/user/quorvane-boards.csv' }, format: 'csv',
      ids: boards.filter((b) => b.board_type === 'Stage Box').map((b) => b.id),
      toast: 'Exported 4 boards to quorvane-boards.csv' },
    { what: 'JSON of them all', filter: '', button: '#export-json-btn', answer: { ok: '/tmp/x/boards.json' },
      format: 'json', ids: boards.map((b) => b.id), toast: 'Exported 12 boards to boards.json' },
    { what: 'a cancelled dialog says nothing', filter: '', button: '#export-csv-btn', answer: { ok: null },
      format: 'csv', ids: boards.map((b) => b.id), toast: null },
    { what: 'a failed write says so', filter: 'board-003', button: '#export-csv-btn',
      answer: { error: 'Could not write /x: Permission denied' }, format: 'csv', ids: ['id-3'],
      toast: 'Export failed' },
  ];
  for (const c of cases) {
    await withPage({ answers: { list_boards: { ok: boards }, export_boards: c.answer } }, async (dovra) => {
      const { page } = dovra;
      await dovra.waitState((s) => s.rowTotal === 12, 'rows');
      await page.fill('#board-filter', c.filter);
      await dovra.waitState((s) => s.rowTotal === c.ids.length, 'filtered rows');
      await page.click(c.button);
      assert.deepEqual(await dovra.waitCalls('export_boards'), [{ format: c.format, ids: c.ids }], c.what);
      if (c.toast) await dovra.waitState((s) => s.toast === c.toast, c.toast);
      else assert.equal((await dovra.state()).toast, null, c.what);
    });
  }

  await withPage({ answers: { list_boards: { ok: boards } } }, async (dovra) => {
    const { page } = dovra;
    await page.fill('#board-filter', 'no such board');
    await dovra.waitState((s) => s.rowCount === 0, 'no rows');
    assert.deepEqual(await page.evaluate(() => ['#export-csv-btn', '#export-json-btn']
      .map((sel) => document.querySelector(sel).disabled)), [true, true]);
  });
});

test('the new controls keep the default window free of a horizontal scrollbar', async () => {
  const boards = fleet(3).map((b) => ({ ...b, hostname: 'stage-left-rack-12', update_available: true,
    update_label: 'Update to 1.5.0' }));
  await withPage({ answers: { list_boards: { ok: boards } } }, async (dovra) => {
    const { page } = dovra;
    await dovra.waitState((s) => s.rowCount === 3, 'rows');
    const sizes = await page.evaluate(() => [document.documentElement, document.querySelector('.app-main')]
      .map((n) => [n.scrollWidth, n.clientWidth]));
    for (const [scroll, client] of sizes) assert.ok(scroll <= client, `scrollWidth ${scroll} > ${client}`);
    await keepScreenshot(page, 'toolbar-with-boards.png');
    const visible = await page.evaluate(() => ['#board-filter', '#add-board-btn', '#status-link', '#export-csv-btn']
      .map((sel) => document.querySelector(sel).getBoundingClientRect().right <= window.innerWidth));
    assert.deepEqual(visible, [true, true, true, true]);
  });
});
