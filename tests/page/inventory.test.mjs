// The inventory in the page: the Label column and editing a label in place, the note
// and tags dialog, the filter on labels, notes and tags, sorting by label, and an
// inventory change that comes before the first read.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pagesOfOneBrowser } from './harness.mjs';
import {
  BOARDS, INVENTORY, LISTED, focused, missingView, open,
} from './inventory_fixtures.mjs';

const withPage = pagesOfOneBrowser();

const labels = async (dovra) => (await dovra.rows()).map((r) => r.label);

test('labels, tags and notes show in the Label column', () => withPage(open(), async (dovra) => {
  const rows = await dovra.rows();
  assert.deepEqual(rows.map(({ label, labelMuted, tags, hasNote, cells }) => ({ label, labelMuted, tags, hasNote, cells })), [
    { label: 'Truss west', labelMuted: false, tags: ['rack-3', 'dmx'], hasNote: true, cells: 7 },
    { label: 'stage-right', labelMuted: true, tags: ['Rack-3'], hasNote: true, cells: 7 },
    { label: 'booth', labelMuted: true, tags: [], hasNote: false, cells: 7 },
  ]);
  // A label set elsewhere (the command line, another window) shows as it comes.
  await dovra.emit('inventory-changed', { entries: [{ ...LISTED[2], label: 'FOH desk', tags: ['foh'] }], removed: [] });
  assert.deepEqual((await dovra.rows())[2].label, 'FOH desk');
  assert.deepEqual((await dovra.rows())[2].tags, ['foh']);
  // Forgotten: the row stays, without its user fields.
  await dovra.emit('inventory-changed', { entries: [], removed: ['l1'] });
  assert.deepEqual(await labels(dovra), ['stage-left', 'stage-right', 'FOH desk']);
}));

test('editing a label in place with the keyboard', async (t) => {
  const starts = [
    { what: 'Enter on the label', async start(page) {
      await page.focus('#board-table-body tr:nth-child(1) .label-edit');
      await page.keyboard.press('Enter');
    } },
    { what: 'F2 elsewhere in the row', async start(page) {
      await page.focus('#board-table-body tr:nth-child(1) .name-cell a');
      await page.keyboard.press('F2');
    } },
    { what: 'a click on the label', start: (page) => page.click('#board-table-body tr:nth-child(1) .label-edit') },
  ];
  for (const s of starts) {
    await t.test(`${s.what} opens it; Enter saves with the note and tags kept`, () => withPage(open(), async (dovra) => {
      const { page } = dovra;
      await s.start(page);
      assert.equal(await page.evaluate(focused), 'label-input@0');
      assert.deepEqual((await dovra.rows())[0].editor, { value: 'Truss west', error: null });
      await page.keyboard.press('End');
      await page.keyboard.type(' 2');
      await page.keyboard.press('Enter');
      assert.deepEqual(await dovra.waitCalls('set_board_notes'), [
        { id: 'l1', label: 'Truss west 2', note: 'Behind the curtain', tags: ['rack-3', 'dmx'] }]);
      await dovra.until(() => !document.querySelector('.label-input'), null, 'the editor to close');
      assert.equal((await dovra.rows())[0].label, 'Truss west 2');
      assert.equal(await page.evaluate(focused), 'label-edit@0');
    }));
  }

  await t.test('Escape gives up: nothing sent, the label as it was, the focus on it', () => withPage(open(), async (dovra) => {
    const { page } = dovra;
    await page.focus('#board-table-body tr:nth-child(2) .label-edit');
    await page.keyboard.press('F2');
    assert.deepEqual((await dovra.rows())[1].editor, { value: '', error: null }, 'an unlabelled board starts empty');
    await page.keyboard.type('Spare');
    await page.keyboard.press('Escape');
    assert.equal((await dovra.rows())[1].editor, null);
    assert.equal((await dovra.rows())[1].label, 'stage-right');
    assert.equal(await page.evaluate(focused), 'label-edit unlabelled@1');
    assert.deepEqual(await dovra.calls('set_board_notes'), []);
  }));

  await t.test('a refusal shows in the row and keeps the text, through new lists, for a correction', () => withPage(
    open({ answers: { set_board_notes: { error: 'Label must not hold control characters' } } }),
    async (dovra) => {
      const { page } = dovra;
      await page.focus('#board-table-body tr:nth-child(3) .label-edit');
      await page.keyboard.press('Enter');
      await page.keyboard.type('FOH');
      await page.keyboard.press('Enter');
      await dovra.waitCalls('set_board_notes');
      await dovra.until(() => !document.querySelector('.label-error').hidden, null, 'the error');
      // A new list and an inventory change while the editor is open leave it alone.
      await dovra.emit('boards-updated', BOARDS.map((b) => ({ ...b, uptime: '3h' })));
      await dovra.emit('inventory-changed', { entries: [{ ...LISTED[0], label: 'Truss east' }], removed: [] });
      const rows = await dovra.rows();
      assert.deepEqual(rows[2].editor, { value: 'FOH', error: 'Label must not hold control characters' });
      assert.equal(rows[0].label, 'Truss east');
      assert.equal(await page.evaluate(focused), 'label-input@2');
      // Corrected and sent again.
      await dovra.setAnswer('set_board_notes', { ok: { ...LISTED[2], label: 'FOH desk' } });
      await page.keyboard.type(' desk');
      await page.keyboard.press('Enter');
      await dovra.waitCalls('set_board_notes', 2);
      await dovra.until(() => !document.querySelector('.label-input'), null, 'the editor to close');
      assert.equal((await dovra.rows())[2].label, 'FOH desk');
      assert.deepEqual((await dovra.calls('set_board_notes'))[1], { id: 'l3', label: 'FOH desk', note: '', tags: [] });
    }));
});

test('the note and tags dialog', async (t) => {
  await t.test('shows them, saves them with the label kept, and the row shows the chips', () => withPage(open(),
    async (dovra) => {
      const { page } = dovra;
      await page.click('#board-table-body tr:nth-child(1) .btn-note');
      assert.equal(await page.evaluate(focused), 'notes-note');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('notes-note').value,
        document.getElementById('notes-tags').value]), ['Behind the curtain', 'rack-3 dmx']);
      await page.fill('#notes-note', 'Behind the curtain\nladder needed');
      await page.fill('#notes-tags', 'rack-4, dmx  stage,,');
      await page.press('#notes-tags', 'Enter');
      assert.deepEqual(await dovra.waitCalls('set_board_notes'), [{ id: 'l1', label: 'Truss west',
        note: 'Behind the curtain\nladder needed', tags: ['rack-4', 'dmx', 'stage'] }]);
      await dovra.until(() => document.getElementById('notes-modal').hidden, null, 'the dialog to close');
      assert.deepEqual((await dovra.rows())[0].tags, ['rack-4', 'dmx', 'stage']);
      assert.equal(await page.evaluate(focused), 'btn-note has-note@0');
    }));

  await t.test('a refusal stays in the dialog with what was typed; Escape closes without saving', () => withPage(
    open({ answers: { set_board_notes: { error: 'Tags: at most 8, each up to 24 letters, digits, - or _' } } }),
    async (dovra) => {
      const { page } = dovra;
      await page.click('#board-table-body tr:nth-child(3) .btn-note');
      await page.fill('#notes-tags', 'rack#3');
      await page.click('#notes-save-btn');
      await dovra.until(() => !document.getElementById('notes-error').hidden, null, 'the error');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('notes-error').textContent,
        document.getElementById('notes-tags').value]),
      ['Tags: at most 8, each up to 24 letters, digits, - or _', 'rack#3']);
      await page.keyboard.press('Escape');
      assert.ok(await page.evaluate(() => document.getElementById('notes-modal').hidden));
      assert.equal((await dovra.calls('set_board_notes')).length, 1);
    }));
});

test('the filter matches labels, notes and tags; tag:NAME a tag exactly, ignoring case', async () => {
  await withPage(open(), async (dovra) => {
    const { page } = dovra;
    const cases = [
      { query: 'truss', names: ['stage-left'] },
      { query: 'PSU', names: ['stage-right'] },
      { query: 'tag:rack-3', names: ['stage-left', 'stage-right'] },
      { query: 'tag:RACK-3 psu', names: ['stage-right'] },
      { query: 'tag:rack', names: [] },
      { query: 'tag:rack-3 tag:dmx', names: ['stage-left'] },
      { query: 'dmx', names: ['stage-left'] },
      { query: 'stage box', names: ['booth'] },
      { query: 'tag:', names: ['stage-left', 'stage-right', 'booth'] },
    ];
    for (const c of cases) {
      await page.fill('#board-filter', c.query);
      await dovra.waitState((s) => s.rowTotal === c.names.length, c.query);
      assert.deepEqual((await dovra.allRows()).map((r) => r.name), c.names, c.query);
    }
    // The Missing view goes through the same filter.
    await page.click('#missing-btn');
    for (const [query, names] of [['tag:foyer', ['Lobby sign']], ['dock', ['dock']], ['198.51.100.4', ['Lobby sign', 'dock']]]) {
      await page.fill('#board-filter', query);
      await dovra.frames();
      assert.deepEqual((await page.evaluate(missingView)).rows.map((r) => r.name), names, query);
    }
  });
});

test('sorting by label: labelled boards in order, then the others; kept by the back end', async (t) => {
  await t.test('a click sorts, a label change sorts again', () => withPage(open(), async (dovra) => {
    const { page } = dovra;
    await dovra.emit('inventory-changed', { entries: [{ ...LISTED[2], label: 'Booth 10' }, { ...LISTED[1], label: 'Booth 9' }],
      removed: [] });
    await page.click('.sort-btn[data-sort="label"]');
    await dovra.frames();
    assert.deepEqual(await labels(dovra), ['Booth 9', 'Booth 10', 'Truss west']);
    assert.deepEqual(await dovra.calls('set_table_sort'), [{ column: 'label', descending: false }]);
    await page.click('.sort-btn[data-sort="label"]');
    await dovra.frames();
    assert.deepEqual(await labels(dovra), ['Truss west', 'Booth 10', 'Booth 9']);
    await dovra.emit('inventory-changed', { entries: [{ ...LISTED[0], label: '' }], removed: [] });
    assert.deepEqual(await labels(dovra), ['Booth 10', 'Booth 9', 'stage-left'], 'unlabelled last either way');
  }));

  await t.test('read at start', () => withPage(
    open({ answers: { get_table_sort: { ok: { column: 'label', descending: false } } } }), async (dovra) => {
      await dovra.frames();
      assert.deepEqual(await labels(dovra), ['Truss west', 'stage-right', 'booth']);
      assert.equal((await dovra.state()).sortedBy, 'label ascending');
    }));
});

test('an inventory change that comes before the first read is kept over it', () => withPage(
  { answers: { list_boards: { ok: BOARDS }, get_inventory: { defer: true } } }, async (dovra) => {
    await dovra.until(() => window.__dovraFake.log.includes('invoke:get_inventory'), null, 'the read');
    await dovra.emit('inventory-changed', { entries: [{ ...LISTED[0], label: 'Newer' }], removed: ['l2'] });
    await dovra.settle('get_inventory', { ok: INVENTORY });
    assert.deepEqual(await labels(dovra), ['Newer', 'stage-right', 'booth']);
    assert.deepEqual((await dovra.rows())[1].tags, [], 'removed after the read');
  }));
