// A fleet too large to render whole: the table keeps only the rows in view in the
// document, and scrolling, the filter, updates of the list and the keyboard focus
// must work as if every row were there.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertFields, board, keepScreenshot, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();
const ROW = 48;
const HEADER = 34;

const name = (i) => `board-${String(i).padStart(4, '0')}`;

// `count` boards named board-0000 on (or `prefix`0000), in that order, made from the
// record `base`; `change` maps an index to members that replace the board's own;
// `before` new boards come first; `kinds` are states given to some boards in turn.
// Self-contained: the page runs it too, as handing it thousands of records costs
// more than making them there.
function makeFleet([count, change, base, { before = 0, kinds = [], prefix = 'board-' } = {}]) {
  const list = [];
  for (let i = 0; i < before; i += 1) list.push({ ...base, id: `new-${i}`, hostname: `new-${i}`, ip: `198.18.100.${i + 1}` });
  for (let i = 0; i < count; i += 1) {
    list.push({
      ...base,
      id: `fleet-${i}`,
      hostname: `${prefix}${String(i).padStart(4, '0')}`,
      ip: `198.18.${Math.floor(i / 250)}.${1 + (i % 250)}`,
      board_type: i % 3 === 0 ? 'Quorvane Pro' : 'Quorvane Mini',
      receiving_data: i % 7 !== 0,
      frame_rate: 30,
      uptime: `${1 + (i % 23)} hours`,
      ...(kinds[(i * 7) % 11] || {}),
      ...(change[i] || {}),
    });
  }
  return list;
}

// A fleet as data, for makeFleet: what `emitFleet` and `showFleet` hand the page.
const fleet = (count, change = {}, options = {}) => [count, change, board(), options];

// Teaches the page to make fleets (window.__fleet).
async function teach(page) {
  await page.evaluate(`window.__fleet = ${makeFleet.toString()};`);
}

// Hands the page the fleet `spec` as a boards-updated event.
async function emitFleet(dovra, spec) {
  await dovra.page.evaluate((args) => window.__dovraFake.emit('boards-updated', window.__fleet(args)), spec);
  await dovra.frames();
}

// Makes the fleet `spec` the answer to list_boards and the list shown.
async function showFleet(dovra, spec) {
  await teach(dovra.page);
  await dovra.page.evaluate((args) => window.__dovraFake.setAnswer('list_boards', { ok: window.__fleet(args) }), spec);
  await emitFleet(dovra, spec);
}

// In the page: scrolls the table to `top` and waits for the frame after.
function scrollTable(top) {
  const wrap = document.getElementById('table-wrap');
  wrap.scrollTop = top;
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(wrap.scrollTop))));
}

// In the page: what is on screen in the table: for the middle of each row band below
// the header, the board whose row is hit there and the place in the list that the
// scroll offset puts there; the rows in the document and the table's height.
function lookAtTable([row, header]) {
  const wrap = document.getElementById('table-wrap');
  const box = wrap.getBoundingClientRect();
  const top = box.top + wrap.clientTop;
  const seen = [];
  for (let y = top + header + row / 2; y < top + wrap.clientHeight; y += row) {
    const hit = document.elementFromPoint(box.left + 60, y);
    const tr = hit && hit.closest('#board-table-body > tr');
    seen.push({
      expected: Math.floor((wrap.scrollTop + (y - top) - header) / row),
      name: tr ? tr.cells[0].textContent : null,
      rowIndex: tr ? Number(tr.getAttribute('aria-rowindex')) - 2 : null,
    });
  }
  const rows = [...document.querySelectorAll('#board-table-body > tr')];
  return {
    seen,
    rows: rows.length,
    indexes: rows.map((tr) => Number(tr.getAttribute('aria-rowindex'))),
    view: wrap.clientHeight,
    scrollHeight: wrap.scrollHeight,
    rowCount: document.querySelector('.board-table').getAttribute('aria-rowcount'),
  };
}

// At most a screenful of rows and the few rendered beyond each edge, however long the list.
function assertBounded(look, what) {
  const bound = Math.ceil(look.view / ROW) + 2 * 4 + 2;
  assert.ok(look.rows <= bound, `${what}: ${look.rows} row elements for a view of ${look.view} px (at most ${bound})`);
  assert.ok(look.rows >= Math.floor((look.view - HEADER) / ROW), `${what}: only ${look.rows} rows`);
  assert.deepEqual(look.indexes, [...look.indexes].sort((a, b) => a - b), `${what}: rows out of order`);
}

function assertShowsRightBoards(look, what) {
  assert.ok(look.seen.length >= 3, `${what}: too little of the table on screen`);
  for (const s of look.seen) {
    assert.equal(s.name, name(s.expected), `${what}: the row on screen for place ${s.expected}`);
    assert.equal(s.rowIndex, s.expected, `${what}: aria-rowindex of ${s.name}`);
  }
}

test('a fleet of 2,000: only the rows in view are in the document, wherever the table is scrolled', async (t) => {
  await withPage({}, async (dovra) => {
    const { page } = dovra;
    await showFleet(dovra, fleet(2000));
    await dovra.emit('scan-state', { scanning: false });
    const state = await dovra.waitState((s) => s.rowTotal === 2000, '2,000 boards');
    assert.equal(state.status, '2000 Boards found!');

    const end = 2000 * ROW + HEADER;
    const positions = [
      { what: 'top', top: 0 },
      { what: 'the middle', top: 1000 * ROW },
      { what: 'between two rows', top: 1234 * ROW + 17 },
      { what: 'the end', top: end },
      { what: 'back near the top', top: 3 * ROW + 5 },
    ];
    for (const p of positions) {
      await t.test(p.what, async () => {
        await page.evaluate(scrollTable, p.top);
        const look = await page.evaluate(lookAtTable, [ROW, HEADER]);
        assert.equal(look.rowCount, '2001', 'aria-rowcount counts the header row and every board');
        assert.equal(look.scrollHeight, end, 'the table is as tall as all its rows');
        assertBounded(look, p.what);
        assertShowsRightBoards(look, p.what);
        if (p.top === end) assert.equal(look.seen.at(-1).name, name(1999), 'the last board at the bottom');
      });
    }

    // The number of rows in the document does not grow with the list.
    await page.evaluate(scrollTable, 0);
    const counts = [];
    for (const size of [50, 250, 2000, 5000]) {
      await emitFleet(dovra, fleet(size));
      counts.push((await page.evaluate(lookAtTable, [ROW, HEADER])).rows);
    }
    assert.equal(new Set(counts).size, 1, `row elements for 50, 250, 2,000 and 5,000 boards: ${counts}`);
  });
});

test('the filter over 2,000 boards counts, lists and scrolls what it matches', async (t) => {
  const boards = makeFleet(fleet(2000));
  const cases = [
    { query: 'board-1', expect: boards.slice(1000) },
    { query: '198.18.7.', expect: boards.slice(1750) },
    { query: 'BOARD-19', expect: boards.slice(1900), whole: true },
    { query: 'pro', expect: boards.filter((b) => b.board_type === 'Quorvane Pro') },
    { query: 'board-0042', expect: [boards[42]], whole: true },
    { query: 'no such board', expect: [] },
  ];
  await withPage({}, async (dovra) => {
    const { page } = dovra;
    await showFleet(dovra, fleet(2000));
    await dovra.emit('scan-state', { scanning: false });
    await dovra.waitState((s) => s.rowTotal === 2000, '2,000 boards');
    for (const c of cases) {
      await t.test(c.query, async () => {
        // Typing in the filter while scrolled far down starts the table from the top.
        await page.evaluate(scrollTable, 1500 * ROW);
        await page.fill('#board-filter', c.query);
        const state = await dovra.waitState((s) => s.rowTotal === c.expect.length, `rows for ${c.query}`);
        assert.equal(state.status, `${c.expect.length} of 2000 boards`);
        const names = c.expect.map((b) => b.hostname);
        if (c.whole) {
          assert.deepEqual((await dovra.allRows()).map((r) => r.name), names);
          return;
        }
        const look = await page.evaluate(lookAtTable, [ROW, HEADER]);
        if (names.length === 0) {
          assert.equal(look.rows, 0);
          return;
        }
        assert.deepEqual(look.seen.map((s) => s.name), names.slice(0, look.seen.length), 'the first matches on screen');
        assertBounded(look, c.query);
        await page.evaluate(scrollTable, names.length * ROW);
        const bottom = await page.evaluate(lookAtTable, [ROW, HEADER]);
        assert.equal(bottom.seen.at(-1).name, names.at(-1), 'the last match at the end');
        assert.deepEqual(bottom.seen.map((s) => s.name), bottom.seen.map((s) => names[s.expected]));
      });
    }
    await page.fill('#board-filter', '');
    const all = await dovra.waitState((s) => s.rowTotal === 2000, 'all boards again');
    assert.equal(all.status, '2000 Boards found!');
  });
});

// In the page: hands `list` to the page and collects the document's changes up to the
// frame after it, each named by the board of the row it is in (or the node's id/class).
function emitWatched(spec) {
  const list = window.__fleet(spec);
  const touched = [];
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      const row = node && node.closest('#board-table-body > tr');
      touched.push(row ? row.cells[0].textContent : (node.id || node.className || node.tagName));
    }
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  window.__dovraFake.emit('boards-updated', list);
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    observer.disconnect();
    resolve(touched);
  })));
}

test('a changed board updates its row when in view and touches nothing else', async () => {
  await withPage({}, async (dovra) => {
    const { page } = dovra;
    await showFleet(dovra, fleet(2000));
    await dovra.waitState((s) => s.rowTotal === 2000, '2,000 boards');
    await page.evaluate(scrollTable, 1000 * ROW);
    const look = await page.evaluate(lookAtTable, [ROW, HEADER]);
    const inView = look.seen[2].expected;
    const uptimeOf = async (i) => page.evaluate((n) => {
      const tr = [...document.querySelectorAll('#board-table-body > tr')].find((r) => r.cells[0].textContent === n);
      return tr ? tr.querySelector('.uptime-cell').textContent : null;
    }, name(i));

    assert.deepEqual(await page.evaluate(emitWatched, fleet(2000)), [], 'an identical list changed the page');

    const changed = fleet(2000, { [inView]: { uptime: '9 days' } });
    assert.deepEqual(await page.evaluate(emitWatched, changed), [name(inView)], 'changes outside the changed row');
    assert.equal(await uptimeOf(inView), '9 days');

    // A board far off screen: nothing on the page changes until it is scrolled to.
    const far = fleet(2000, { [inView]: { uptime: '9 days' }, 20: { uptime: '5 days' } });
    assert.deepEqual(await page.evaluate(emitWatched, far), [], 'a change off screen touched the page');
    assert.equal(await uptimeOf(20), null);
    await page.evaluate(scrollTable, 18 * ROW);
    assert.equal(await uptimeOf(20), '5 days');
    assertShowsRightBoards(await page.evaluate(lookAtTable, [ROW, HEADER]), 'after the change');
  });
});

// In the page: asks for the list three times in one task (one frame), then once more
// after the answer; the calls of list_boards the back end saw after the frame and at
// the end, and how each caller fared.
async function askForTheListInOneFrame() {
  const { listBoards } = await import('./shell.js');
  const calls = () => window.__dovraFake.calls.filter((c) => c.command === 'list_boards').length;
  const before = calls();
  const settled = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));
  const answers = await Promise.all([listBoards(), listBoards(), listBoards()].map(settled));
  const inTheFrame = calls() - before;
  const later = await settled(listBoards());
  return { inTheFrame, atTheEnd: calls() - before, answers, later };
}

test('list requests of one frame share one call of the back end', async (t) => {
  const boards = [board({ id: 'b1', ip: '198.51.100.31' }), board({ id: 'b2', hostname: 'quorvane-02', ip: '198.51.100.32' })];
  const cases = [
    { what: 'an answer', answer: { ok: boards }, outcome: { value: boards } },
    // A failed read is shared too, and the next frame asks again rather than failing on.
    { what: 'an error', answer: { error: 'busy' }, outcome: { error: 'busy' } },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({}, async (dovra) => {
      await dovra.setAnswer('list_boards', c.answer);
      const seen = await dovra.page.evaluate(askForTheListInOneFrame);
      assert.equal(seen.inTheFrame, 1, 'calls for three requests in one frame');
      assert.equal(seen.atTheEnd, 2, 'a request in a later frame asks again');
      assert.deepEqual(seen.answers, [c.outcome, c.outcome, c.outcome]);
      assert.deepEqual(seen.later, c.outcome);
    }));
  }

  await t.test('update steps and Update All in one frame: one call, and the dialog opens', () => withPage(
    { answers: { list_boards: { ok: boards.map((b) => ({ ...b, update_available: true, update_label: 'Update to 1.5.0' })) } } },
    async (dovra) => {
      const { page } = dovra;
      assert.equal((await dovra.state()).updateAll, 'Update All (2)');
      const inTheFrame = await page.evaluate(() => new Promise((resolve) => {
        const calls = () => window.__dovraFake.calls.filter((c) => c.command === 'list_boards').length;
        const before = calls();
        for (let i = 0; i < 5; i += 1) window.__dovraFake.emit('board-update-progress', { ip: '198.51.100.31', progress: i });
        document.getElementById('update-all-btn').click();
        // Runs after the page's own frame callback, which sends the shared call.
        requestAnimationFrame(() => resolve(calls() - before));
      }));
      assert.equal(inTheFrame, 1);
      await dovra.waitState((s) => s.modal, 'the Update All dialog');
    }));
});

// In the page: the board of the row holding the focus and what has it.
function focusNow() {
  const focused = document.activeElement;
  const tr = focused && focused.closest('#board-table-body > tr');
  return tr ? { board: tr.cells[0].textContent, className: focused.getAttribute('class'),
    text: focused.textContent, rowIndex: Number(tr.getAttribute('aria-rowindex')) - 2 } : null;
}

test('the keyboard focus stays on a row\'s control while lists come and the table scrolls', async (t) => {
  const X = 1005;
  const offer = { update_available: true, update_label: 'Update to 1.5.0' };
  const others = (i) => ({ [X]: offer, [i]: { uptime: '7 days' } });
  const steps = [
    { what: 'other boards change', list: fleet(2000, others(X + 1)),
      expect: { className: 'btn-update-inline', text: 'Update to 1.5.0', rowIndex: X }, same: true },
    { what: 'its own up time changes', list: fleet(2000, { [X]: { ...offer, uptime: '8 days' } }),
      expect: { className: 'btn-update-inline', text: 'Update to 1.5.0', rowIndex: X }, same: true },
    { what: 'its button changes: the new button has the focus',
      list: fleet(2000, { [X]: { update_available: true, update_label: 'System update 2.0' } }),
      expect: { className: 'btn-update-inline', text: 'System update 2.0', rowIndex: X } },
    { what: 'boards come in before it',
      list: fleet(2000, { [X]: { update_available: true, update_label: 'System update 2.0' } }, { before: 3 }),
      expect: { className: 'btn-update-inline', text: 'System update 2.0', rowIndex: X + 3 }, same: true },
    { what: 'the table scrolls far away and a list comes', scroll: 10 * ROW,
      list: fleet(2000, { [X]: { update_available: true, update_label: 'System update 2.0' } }),
      expect: { className: 'btn-update-inline', text: 'System update 2.0', rowIndex: X }, same: true },
    { what: 'its update starts: the row keeps the focus on its first control',
      list: fleet(2000, { [X]: { update_state: 'starting' } }),
      expect: { className: 'board-link', text: name(X), rowIndex: X } },
  ];
  await withPage({}, async (dovra) => {
    const { page } = dovra;
    await showFleet(dovra, fleet(2000, { [X]: offer }));
    await dovra.waitState((s) => s.rowTotal === 2000, '2,000 boards');
    await page.evaluate(scrollTable, (X - 2) * ROW);
    await page.evaluate((n) => {
      const tr = [...document.querySelectorAll('#board-table-body > tr')].find((r) => r.cells[0].textContent === n);
      tr.querySelector('.btn-update-inline').focus();
      window.__focusedAtStart = document.activeElement;
    }, name(X));
    for (const step of steps) {
      await t.test(step.what, async () => {
        if (step.scroll !== undefined) {
          await page.evaluate(scrollTable, step.scroll);
          const { rowIndex, ...rest } = step.expect;
          assertFields(await page.evaluate(focusNow), { board: name(X), ...rest }, 'scrolled away');
        }
        await emitFleet(dovra, step.list);
        assert.deepEqual(await page.evaluate(focusNow), { board: name(X), ...step.expect });
        if (step.same) {
          assert.ok(await page.evaluate(() => document.activeElement === window.__focusedAtStart),
            'the focused element was replaced');
        } else {
          await page.evaluate(() => { window.__focusedAtStart = document.activeElement; });
        }
        // Wherever the table is scrolled, the other rows are the ones in view.
        const look = await page.evaluate(lookAtTable, [ROW, HEADER]);
        assert.ok(look.rows <= Math.ceil(look.view / ROW) + 2 * 4 + 2, `${look.rows} rows`);
      });
    }

    await t.test('once the focus leaves, the far row goes', async () => {
      await page.evaluate(() => document.activeElement.blur());
      await page.evaluate(scrollTable, 12 * ROW);
      const names = await page.evaluate(() => [...document.querySelectorAll('#board-table-body > tr')]
        .map((tr) => tr.cells[0].textContent));
      assert.ok(!names.includes(name(X)), 'the row of the focused board stayed');
    });
  });
});

test('Tab walks the rows beyond the first screenful, and Enter opens a board', async () => {
  await withPage({}, async (dovra) => {
    const { page } = dovra;
    await showFleet(dovra, fleet(2000));
    await dovra.waitState((s) => s.rowTotal === 2000, '2,000 boards');
    await page.evaluate(scrollTable, 500 * ROW);
    const start = (await page.evaluate(lookAtTable, [ROW, HEADER])).seen[0].expected;
    await page.evaluate((n) => {
      [...document.querySelectorAll('#board-table-body > tr')].find((r) => r.cells[0].textContent === n)
        .querySelector('a.board-link').focus();
    }, name(start));

    // Each row has seven stops: its check box, the name, the label and its note button,
    // the update history button, the address and its copy button; 15 rows is more than
    // the view holds. The walk starts on the name, the second stop.
    const kinds = ['row-select', 'board-link', 'label-edit unlabelled', 'btn-note', 'btn-history', 'board-link',
      'btn-copy'];
    const walk = 15 * kinds.length;
    const stops = [];
    for (let i = 0; i < walk; i += 1) {
      await page.keyboard.press('Tab');
      await dovra.frames();
      stops.push(await page.evaluate(focusNow));
    }
    const expected = Array.from({ length: walk }, (_, i) => {
      const row = start + Math.floor((i + 2) / kinds.length);
      return { board: name(row), className: kinds[(i + 2) % kinds.length], rowIndex: row };
    });
    assert.deepEqual(stops.map(({ text, ...rest }) => rest), expected);
    const look = await page.evaluate(lookAtTable, [ROW, HEADER]);
    assert.ok(look.seen.some((s) => s.name === stops.at(-1).board), 'the focused row is on screen');
    assertShowsRightBoards(look, 'after tabbing');

    // The walk ends on a name link: back a stop and forward again, then Enter on it.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    const ip = await page.evaluate(() => document.activeElement.dataset.openIp);
    assert.deepEqual(await dovra.waitCalls('open_board_url'), [{ ip }]);
  });
});

test('screenshot of 2,000 boards, scrolled to the middle', async () => {
  const kinds = [
    {},
    { update_available: true, update_label: 'Update to 1.5.0', firmware_version: '1.3.9' },
    { update_state: 'updating', update_progress: { progress: 124, total: 200 } },
    { receiving_data: false },
    { firmware_version: 'factory' },
    { enrichment_status: 'pending', uptime: null, receiving_data: null },
  ];
  const spec = fleet(2000, {}, { kinds, prefix: 'stage-' });
  await withPage({ viewport: { width: 820, height: 700 } }, async (dovra) => {
    const { page } = dovra;
    await showFleet(dovra, spec);
    await dovra.emit('scan-state', { scanning: false });
    await dovra.waitState((s) => s.status === '2000 Boards found!', 'the count');
    await page.evaluate(scrollTable, 1000 * ROW);
    await dovra.frames();
    await keepScreenshot(page, 'fleet-2000.png');
  });
});
