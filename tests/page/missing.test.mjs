// The Missing view: the boards remembered that are not listed, greyed, counted live,
// their ages, only the rows in view in the document; each row's copy, probe and
// forget; and export of the missing boards shown.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pagesOfOneBrowser } from './harness.mjs';
import {
  BOARDS, LISTED, MISSING, NOW, focused, gone, missingView, open,
} from './inventory_fixtures.mjs';

const withPage = pagesOfOneBrowser();

test('the Missing view', async (t) => {
  await t.test('shows the missing boards greyed, most recently seen first, and counts them live', () => withPage(
    open({ clock: true }), async (dovra) => {
      const { page } = dovra;
      assert.deepEqual(await page.evaluate(missingView), {
        button: 'Missing (3)', pressed: 'false', table: true, shown: false, empty: null, total: 0, rows: [] });
      await page.click('#missing-btn');
      await dovra.frames();
      const view = await page.evaluate(missingView);
      assert.deepEqual({ ...view, rows: undefined }, {
        button: 'Missing (3)', pressed: 'true', table: false, shown: true, empty: null, total: 3, rows: undefined });
      assert.deepEqual(view.rows, [
        { name: 'attic', tags: [], ip: '—', firmware: '—', seen: 'just now', copy: null, probe: 'Probe',
          forget: 'Forget attic' },
        { name: 'Lobby sign', tags: ['foyer'], ip: '198.51.100.40', firmware: '1.2.0', seen: '2 h ago',
          copy: 'Copy address of Lobby sign', probe: 'Probe', forget: 'Forget Lobby sign' },
        { name: 'dock', tags: [], ip: '198.51.100.41', firmware: '1.4.2', seen: '3 days ago',
          copy: 'Copy address of dock', probe: 'Probe', forget: 'Forget dock' },
      ]);
      const rowColour = await page.evaluate(() => getComputedStyle(document.querySelector('#missing-table-body td'))
        .color === getComputedStyle(document.querySelector('.label-edit.unlabelled') ?? document.body).color);
      assert.ok(rowColour, 'missing rows are greyed as unlabelled names are');

      // Time passes: the ages follow.
      await page.clock.runFor(5 * 60_000);
      assert.deepEqual((await page.evaluate(missingView)).rows.map((r) => r.seen), ['5 min ago', '2 h ago', '3 days ago']);

      // A board goes missing, one comes back, one is forgotten elsewhere.
      await dovra.emit('inventory-changed', { entries: [{ ...LISTED[2], listed: false, last_seen_unix: NOW + 300 },
        { ...MISSING[1], listed: true }], removed: ['m3'] });
      const later = await page.evaluate(missingView);
      assert.equal(later.button, 'Missing (2)');
      assert.deepEqual(later.rows.map((r) => r.name), ['booth', 'Lobby sign']);
      assert.equal((await dovra.state()).rowTotal, 3, 'the table behind it keeps its rows');

      await page.click('#missing-btn');
      await dovra.frames();
      assertView(await page.evaluate(missingView), { pressed: 'false', table: true, shown: false });
    }));

  await t.test('with nothing missing it says so', () => withPage(open({ inventory: LISTED }), async (dovra) => {
    await dovra.page.click('#missing-btn');
    assertView(await dovra.page.evaluate(missingView), { button: 'Missing (0)', shown: false, empty: 'No board is missing.' });
  }));

  await t.test('2,000 missing boards: only the rows in view are in the document', () => withPage(
    open({ inventory: Array.from({ length: 2000 }, (_, i) => gone(`g${i}`, { ip: `198.18.${i >> 8}.${i & 255}`,
      last_seen_unix: NOW - i * 60 })) }),
    async (dovra) => {
      const { page } = dovra;
      await page.click('#missing-btn');
      await dovra.frames();
      const view = await page.evaluate(missingView);
      assert.equal(view.button, 'Missing (2000)');
      assert.equal(view.total, 2000);
      assert.ok(view.rows.length > 0 && view.rows.length < 40, `${view.rows.length} rows in the document`);
      await page.evaluate(() => { document.getElementById('missing-wrap').scrollTop = 1999 * 48; });
      await dovra.frames();
      assert.equal((await page.evaluate(missingView)).rows.at(-1).name, 'host-g1999');
    }));
});

function assertView(actual, expected) {
  for (const [key, value] of Object.entries(expected)) assert.deepEqual(actual[key], value, key);
}

test('a missing board\'s row copies its address, probes it again and forgets it', async (t) => {
  const row = (n, button) => `#missing-table-body tr[aria-rowindex="${n + 2}"] ${button}`;
  const cases = [
    { what: 'copy', button: '.btn-copy-address', answers: { copy_to_clipboard: { ok: null } },
      call: ['copy_to_clipboard', { text: '198.51.100.40' }], toast: 'Copied!' },
    { what: 'probe, answered', button: '.btn-probe', answers: { add_board: { ok: BOARDS[0] } },
      call: ['add_board', { address: '198.51.100.40' }], toast: 'Lobby sign answered at 198.51.100.40' },
    { what: 'probe, no answer', button: '.btn-probe', answers: { add_board: { error: 'No board answered at 198.51.100.40' } },
      call: ['add_board', { address: '198.51.100.40' }], toast: 'No board answered at 198.51.100.40' },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage(open({ answers: c.answers }), async (dovra) => {
      const { page } = dovra;
      await page.click('#missing-btn');
      await page.click(row(1, c.button));
      assert.deepEqual(await dovra.waitCalls(c.call[0]), [c.call[1]]);
      await dovra.waitState((s) => s.toast === c.toast, c.toast);
    }));
  }

  await t.test('forget asks first; Cancel keeps it, Forget sends its id and the row and count go', () => withPage(open(),
    async (dovra) => {
      const { page } = dovra;
      await page.click('#missing-btn');
      await page.focus(row(1, '.btn-forget'));
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(focused), 'forget-cancel-btn');
      assert.match(await page.evaluate(() => document.getElementById('forget-modal-body').textContent),
        /^Forget Lobby sign \(last at 198\.51\.100\.40\)\?/);
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(focused), 'btn-forget btn-secondary btn-small@1');
      assert.deepEqual(await dovra.calls('forget_board'), []);

      await page.keyboard.press('Enter');
      await page.click('#forget-confirm-btn');
      assert.deepEqual(await dovra.waitCalls('forget_board'), [{ id: 'm1' }]);
      await dovra.waitState((s) => s.toast === 'Forgot Lobby sign', 'the toast');
      const view = await page.evaluate(missingView);
      assert.equal(view.button, 'Missing (2)');
      assert.deepEqual(view.rows.map((r) => r.name), ['attic', 'dock']);
      assert.equal(await page.evaluate(focused), 'btn-forget btn-secondary btn-small@1', 'the focus on the next row');
    }));

  await t.test('a refused forget stays in the dialog', () => withPage(
    open({ answers: { forget_board: { error: 'No board with id m1' } } }), async (dovra) => {
      const { page } = dovra;
      await page.click('#missing-btn');
      await page.click(row(1, '.btn-forget'));
      await page.click('#forget-confirm-btn');
      await dovra.until(() => !document.getElementById('forget-error').hidden, null, 'the error');
      assert.equal(await page.evaluate(() => document.getElementById('forget-error').textContent), 'No board with id m1');
      assert.equal((await page.evaluate(missingView)).button, 'Missing (3)');
    }));
});

test('export in the Missing view sends the missing boards shown; the table its own again after', () => withPage(
  open({ answers: { export_boards: { ok: '/tmp/missing.csv' } } }), async (dovra) => {
    const { page } = dovra;
    await page.click('#missing-btn');
    await page.click('#export-csv-btn');
    await page.fill('#board-filter', '198.51.100.4');
    await page.click('#export-json-btn');
    await page.fill('#board-filter', '');
    await page.click('#missing-btn');
    await page.click('#export-csv-btn');
    assert.deepEqual(await dovra.waitCalls('export_boards', 3), [
      { format: 'csv', ids: ['m3', 'm1', 'm2'] },
      { format: 'json', ids: ['m1', 'm2'] },
      { format: 'csv', ids: ['l1', 'l2', 'l3'] },
    ]);
  }));

