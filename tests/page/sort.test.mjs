// Sorting the table by a column: each kind of column, reversing, going back to the
// registry's order, stability, and the setting read at start and written on change.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertFields, board, pagesOfOneBrowser } from './harness.mjs';

const withPage = pagesOfOneBrowser();

// Boards named n1, n2, … (in the order the registry sends them), each given `fields`.
const named = (list) => list.map((fields, i) => board({
  id: `s${i + 1}`, hostname: `n${i + 1}`, ip: `198.51.100.${i + 1}`, ...fields,
}));
const names = async (dovra) => (await dovra.rows()).sort((a, b) => a.rowIndex - b.rowIndex).map((r) => r.name);
const header = (column) => `.sort-btn[data-sort="${column}"]`;

// Each case: the boards, and their names sorted up and down. Boards alike keep the
// registry's order in both directions; boards without a value come last in both.
const COLUMNS = [
  { column: 'name', what: 'names in the language\'s order, digits as numbers',
    boards: [{ hostname: 'board-10' }, { hostname: 'Board-9' }, { hostname: '', ip: '198.51.100.77' },
      { hostname: 'alpha' }, { hostname: 'Ångström' }],
    up: ['alpha', 'Ångström', 'Board-9', 'board-10', '198.51.100.77'],
    down: ['board-10', 'Board-9', 'Ångström', 'alpha', '198.51.100.77'] },
  { column: 'type', what: 'types, stable among equal ones',
    boards: [{ board_type: 'Quorvane Pro' }, { board_type: 'Quorvane Mini' }, { board_type: 'Quorvane Pro' },
      { board_type: '' }, { board_type: 'Quorvane Mini' }],
    up: ['n2', 'n5', 'n1', 'n3', 'n4'],
    down: ['n1', 'n3', 'n2', 'n5', 'n4'] },
  { column: 'firmware', what: 'versions part by part',
    boards: [{ firmware_version: '1.10.0' }, { firmware_version: '' }, { firmware_version: '1.9.3' },
      { firmware_version: '2.0.0' }, { firmware_version: '1.9.3' }],
    up: ['n3', 'n5', 'n1', 'n4', 'n2'],
    down: ['n4', 'n1', 'n3', 'n5', 'n2'] },
  { column: 'ip', what: 'addresses as numbers',
    boards: [{ ip: '198.51.100.10' }, { ip: '198.51.100.9' }, { ip: '' }, { ip: '203.0.113.1' },
      { ip: '198.51.100.100' }, { ip: '198.18.0.5' }],
    up: ['n6', 'n2', 'n1', 'n5', 'n4', 'n3'],
    down: ['n4', 'n5', 'n1', 'n2', 'n6', 'n3'] },
  { column: 'data', what: 'idle, then by frame rate; unknown last',
    boards: [{ receiving_data: true, frame_rate: 60 }, { receiving_data: null }, { receiving_data: false },
      { receiving_data: true, frame_rate: 29.97 }, { receiving_data: true, frame_rate: null },
      { enrichment_status: 'pending', receiving_data: true, frame_rate: 5 }],
    up: ['n3', 'n5', 'n4', 'n1', 'n2', 'n6'],
    down: ['n1', 'n4', 'n5', 'n3', 'n2', 'n6'] },
  { column: 'uptime', what: 'durations, not their texts',
    boards: [{ uptime: '2 days' }, { uptime: '5 hours' }, { uptime: null, enrichment_status: 'failed' },
      { uptime: 'Less than a minute' }, { uptime: '59 minutes' }, { uptime: '1 day' }, { uptime: '2h 14m' },
      { uptime: '1 minute' }, { uptime: 'soon' }],
    up: ['n4', 'n8', 'n5', 'n7', 'n2', 'n6', 'n1', 'n3', 'n9'],
    down: ['n1', 'n6', 'n2', 'n7', 'n5', 'n8', 'n4', 'n3', 'n9'] },
];

test('a header click sorts by its column, the next reverses, the third restores the registry\'s order', async (t) => {
  await withPage({}, async (dovra) => {
    for (const c of COLUMNS) {
      await t.test(`${c.column}: ${c.what}`, async () => {
        const boards = named(c.boards);
        await dovra.emit('boards-updated', boards);
        const arrived = await names(dovra);
        const sent = (await dovra.calls('set_table_sort')).length;

        await dovra.page.click(header(c.column));
        await dovra.frames();
        assert.deepEqual(await names(dovra), c.up, 'ascending');
        assert.equal((await dovra.state()).sortedBy, `${c.column} ascending`);

        await dovra.page.click(header(c.column));
        await dovra.frames();
        assert.deepEqual(await names(dovra), c.down, 'descending');
        assert.equal((await dovra.state()).sortedBy, `${c.column} descending`);

        await dovra.page.click(header(c.column));
        await dovra.frames();
        assert.deepEqual(await names(dovra), arrived, 'the registry\'s order');
        assert.equal((await dovra.state()).sortedBy, null);

        assert.deepEqual((await dovra.waitCalls('set_table_sort', sent + 3)).slice(sent), [
          { column: c.column, descending: false },
          { column: c.column, descending: true },
          { column: null, descending: false },
        ]);
      });
    }
  });
});

test('a sorted table keeps its order as lists come, through the filter too', async () => {
  const boards = named([{ uptime: '3 hours' }, { uptime: '1 hour' }, { uptime: '2 hours' }, { uptime: '4 hours' }]);
  await withPage({ answers: { list_boards: { ok: boards } } }, async (dovra) => {
    await dovra.page.click(header('uptime'));
    await dovra.frames();
    assert.deepEqual(await names(dovra), ['n2', 'n3', 'n1', 'n4']);

    // n2 restarted a minute ago and a new board came: each goes to its place.
    const later = [...boards.map((b) => (b.id === 's4' ? { ...b, uptime: '1 minute' } : b)),
      board({ id: 's5', hostname: 'n5', ip: '198.51.100.5', uptime: '150 minutes' })];
    await dovra.emit('boards-updated', later);
    assert.deepEqual(await names(dovra), ['n4', 'n2', 'n3', 'n5', 'n1']);

    await dovra.page.fill('#board-filter', '198.51.100.');
    await dovra.frames();
    assert.deepEqual(await names(dovra), ['n4', 'n2', 'n3', 'n5', 'n1']);
    await dovra.page.fill('#board-filter', 'n3');
    await dovra.frames();
    assert.deepEqual(await names(dovra), ['n3']);
  });
});

test('the sort kept by the back end is read at start', async (t) => {
  const boards = named([{ hostname: 'b', ip: '198.51.100.20' }, { hostname: 'c', ip: '198.51.100.3' },
    { hostname: 'a', ip: '198.51.100.100' }]);
  const cases = [
    { what: 'a column, reversed', answer: { ok: { column: 'ip', descending: true } },
      order: ['a', 'b', 'c'], sortedBy: 'ip descending' },
    { what: 'a column', answer: { ok: { column: 'name', descending: false } },
      order: ['a', 'b', 'c'], sortedBy: 'name ascending' },
    { what: 'the registry\'s order', answer: { ok: { column: null, descending: false } },
      order: ['b', 'c', 'a'], sortedBy: null },
    { what: 'an unknown column is not a sort', answer: { ok: { column: 'hostname', descending: false } },
      order: ['b', 'c', 'a'], sortedBy: null },
    { what: 'an answer that is no sort', answer: { ok: 'ip' }, order: ['b', 'c', 'a'], sortedBy: null },
    { what: 'an older shell without the setting', answer: { error: 'unknown command: get_table_sort' },
      order: ['b', 'c', 'a'], sortedBy: null },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage(
      { answers: { list_boards: { ok: boards }, get_table_sort: c.answer } },
      async (dovra) => {
        await dovra.frames();
        assert.deepEqual(await names(dovra), c.order);
        assert.equal((await dovra.state()).sortedBy, c.sortedBy);
        assert.deepEqual(await dovra.calls('get_table_sort'), [{}]);
        assert.deepEqual(await dovra.calls('set_table_sort'), [], 'reading the sort writes it back');
      }));
  }

  await t.test('without the setting, sorting still works for the session', () => withPage(
    { answers: { list_boards: { ok: boards }, get_table_sort: { error: 'unknown command' },
      set_table_sort: { error: 'unknown command' } } },
    async (dovra) => {
      await dovra.page.click(header('ip'));
      await dovra.frames();
      assert.deepEqual(await names(dovra), ['c', 'b', 'a']);
      assert.deepEqual(dovra.consoleErrors, []);
    }));

  await t.test('a click before the setting is read wins over it', () => withPage(
    { answers: { list_boards: { ok: boards }, get_table_sort: { defer: true } } },
    async (dovra) => {
      await dovra.page.click(header('name'));
      await dovra.settle('get_table_sort', { ok: { column: 'ip', descending: true } });
      assert.deepEqual(await names(dovra), ['a', 'b', 'c']);
      assertFields(await dovra.state(), { sortedBy: 'name ascending' });
    }));
});
