// What screen readers hear: the page's one polite live region gets the scan's
// changes, the count line, how updates ended and the toasts, and nothing for the
// board lists that come while a scan runs.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { board, pagesOfOneBrowser, recordAnnouncements } from './harness.mjs';

const withPage = pagesOfOneBrowser();

const offer = (overrides) => board({ update_available: true, update_label: 'Update to 1.5.0', ...overrides });
const TWO = [
  offer({ id: 'a1', hostname: 'stage-left', ip: '198.51.100.11' }),
  offer({ id: 'a2', hostname: 'stage-right', ip: '198.51.100.12' }),
];
const THREE = [...TWO, board({ id: 'a3', hostname: 'booth', ip: '198.51.100.13' })];

test('the live region', async (t) => {
  await t.test('is the only one: no other part of the page is live', () => withPage({}, async (dovra) => {
    const live = await dovra.page.evaluate(() => [...document.querySelectorAll(
      '[aria-live], [role="status"], [role="log"], [role="marquee"], [role="timer"]',
    )].map((node) => `${node.id}:${node.getAttribute('aria-live')}:${node.getAttribute('role')}`));
    assert.deepEqual(live, ['announcer:polite:status']);
  }));

  await t.test('says what changed, in order, and nothing for lists', () => withPage(
    { answers: { list_boards: { ok: TWO }, copy_to_clipboard: { ok: null }, start_all_updates: { ok: 2 } } },
    async (dovra) => {
      const { page } = dovra;
      await page.evaluate(recordAnnouncements);
      const heard = () => page.evaluate(() => window.__announced);
      let expected = [];
      // Each step and the lines it adds to what was heard.
      const steps = [
        { what: 'a scan starts', lines: [['2 Boards found! · Checking known boards…']],
          act: () => dovra.emit('scan-state', { scanning: true, message: 'Checking known boards…' }) },
        { what: 'a stage of the scan', lines: [['2 Boards found! · Sweeping 198.51.100.0/24…']],
          act: () => dovra.emit('scan-state', { scanning: true, message: 'Sweeping 198.51.100.0/24…' }) },
        { what: 'lists during the scan', lines: [], async act() {
          await dovra.emit('boards-updated', THREE);
          await dovra.emit('boards-updated', TWO);
          await dovra.setAnswer('list_boards', { ok: THREE });
        } },
        { what: 'the scan ends with the count of the list read then', lines: [['3 Boards found!']],
          act: () => dovra.emit('scan-state', { scanning: false, message: '' }) },
        { what: 'the filter box rests', lines: [['1 of 3 boards']],
          act: () => page.fill('#board-filter', 'booth') },
        { what: 'the filter is cleared', lines: [['3 Boards found!']], act: () => page.fill('#board-filter', '') },
        { what: 'a toast, twice', lines: [['Copied!'], ['Copied!']], async act() {
          await page.click('#board-table-body tr:first-child .btn-copy');
          await dovra.until(() => window.__announced.length > 0
            && window.__announced.at(-1)[0] === 'Copied!', null, 'the first toast');
          await page.click('#board-table-body tr:first-child .btn-copy');
        } },
        { what: 'Update All: its toast, each outcome, then the summary',
          lines: [['Updating 2 boards…'], ['198.51.100.11: Updated to 1.5.0'],
            ['198.51.100.12: Not updated — still 1.4.2', '1 updated · 1 unchanged']],
          async act() {
            await page.click('#update-all-btn');
            await dovra.until(() => !document.getElementById('update-modal').hidden, null, 'the dialog');
            await page.click('#update-confirm-btn');
            await dovra.until(() => window.__announced.at(-1)[0] === 'Updating 2 boards…', null, 'the toast');
            await dovra.emit('board-update-result', { ip: '198.51.100.11', outcome: 'updated', firmware_version: '1.5.0' });
            await dovra.until(() => window.__announced.at(-1)[0].startsWith('198.51.100.11'), null, 'the first outcome');
            await dovra.emit('board-update-result', { ip: '198.51.100.12', outcome: 'unchanged', firmware_version: '1.4.2' });
          } },
      ];
      for (const step of steps) {
        await step.act();
        expected = [...expected, ...step.lines];
        if (step.lines.length > 0) {
          await dovra.until((n) => window.__announced.length >= n, expected.length, step.what)
            .catch(async (err) => { assert.deepEqual(await heard(), expected, step.what); throw err; });
        }
        // Long enough for anything late to have come.
        await page.waitForTimeout(800);
        assert.deepEqual(await heard(), expected, step.what);
      }
      // What is heard is what the page shows.
      assert.equal((await dovra.state()).updateSummary, '1 updated · 1 unchanged');
    }));
});
