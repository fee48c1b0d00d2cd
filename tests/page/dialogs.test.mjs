// Update dialogs, Update All, footer version, release check, website link and the
// Preferences dialog.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertFields, board, pagesOfOneBrowser } from './harness.mjs';
import { focused, open } from './inventory_fixtures.mjs';

const DOWNLOAD_PAGE = 'https://quorvane.com/en/fun-stuff/quorvane-dovra';
const OFFLINE = 'The board will be offline for approximately 30 seconds.';

const withPage = pagesOfOneBrowser();

const offer = (overrides) => board({ update_available: true, update_label: 'Update to 1.5.0', ...overrides });

test('single update dialog', async (t) => {
  const boards = [
    offer({ id: 'b1', hostname: 'stage-left', ip: '198.51.100.21' }),
    offer({ id: 'b2', hostname: '', ip: '198.51.100.22', update_label: 'System update 2.0' }),
    offer({ id: 'b3', hostname: 'orphan', ip: '' }),
  ];
  const button = (n) => `#board-table-body tr:nth-child(${n}) .btn-update-inline`;
  const cases = [
    { what: 'confirm starts the update and shows no toast', row: 1,
      modal: { title: 'Confirm Update', body: `Update stage-left (198.51.100.21)?\n\nUpdate to 1.5.0. ${OFFLINE}`,
        confirm: 'Update' },
      press: '#update-confirm-btn', calls: [{ ip: '198.51.100.21' }], open: false, toast: null },
    { what: 'the name falls back to the IP; a refused start shows a toast', row: 2,
      answers: { start_update: { error: 'Board refused the update' } },
      modal: { title: 'Confirm Update', body: `Update 198.51.100.22 (198.51.100.22)?\n\nSystem update 2.0. ${OFFLINE}`,
        confirm: 'Update' },
      press: '#update-confirm-btn', calls: [{ ip: '198.51.100.22' }], open: false, toast: 'Update failed' },
    { what: 'confirm for a board without an IP does nothing', row: 3,
      modal: { title: 'Confirm Update', body: `Update orphan ()?\n\nUpdate to 1.5.0. ${OFFLINE}`, confirm: 'Update' },
      press: '#update-confirm-btn', calls: [], open: true, toast: null },
    { what: 'Cancel closes without starting', row: 1, press: '#update-cancel-btn', calls: [], open: false, toast: null },
    { what: 'a click on the backdrop closes', row: 1, press: { selector: '#update-modal', position: { x: 4, y: 4 } },
      calls: [], open: false, toast: null },
    { what: 'a click inside the dialog keeps it open', row: 1, press: '#update-modal-body',
      calls: [], open: true, toast: null },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({ answers: { list_boards: { ok: boards }, ...c.answers } }, async (dovra) => {
      const { page } = dovra;
      await page.click(button(c.row));
      const opened = await dovra.state();
      if (c.modal) assert.deepEqual(opened.modal, c.modal);
      else assert.ok(opened.modal, 'dialog did not open');

      if (typeof c.press === 'string') await page.click(c.press);
      else await page.click(c.press.selector, { position: c.press.position });
      const state = await dovra.state();
      assert.deepEqual(await dovra.calls('start_update'), c.calls, 'start_update calls');
      assert.equal(state.modal !== null, c.open, 'dialog open');
      assert.equal(state.toast, c.toast, 'toast');
    }));
  }
});

test('the dialog body keeps its line breaks on screen', async () => {
  const boards = [offer({ ip: '198.51.100.21' })];
  await withPage({ answers: { list_boards: { ok: boards } } }, async (dovra) => {
    await dovra.page.click('.btn-update-inline');
    const lines = await dovra.page.evaluate(() => {
      const body = document.getElementById('update-modal-body');
      const lineHeight = parseFloat(getComputedStyle(body).lineHeight);
      return Math.round(body.getBoundingClientRect().height / lineHeight);
    });
    assert.ok(lines >= 3, `body renders as ${lines} line(s)`);
  });
});

test('Update All', async (t) => {
  const boards = [
    offer({ id: 'b1', hostname: 'alpha', ip: '198.51.100.31' }),
    board({ id: 'b2', hostname: 'no-offer', ip: '198.51.100.32' }),
    offer({ id: 'b3', hostname: '', ip: '198.51.100.33', update_label: 'System update 2.0' }),
    offer({ id: 'b4', hostname: 'busy', ip: '198.51.100.34', update_state: 'updating' }),
    offer({ id: 'b5', hostname: '', ip: '' }),
  ];
  const body = 'Update 3 boards?\n\n'
    + '• alpha (198.51.100.31) — Update to 1.5.0\n'
    + '• 198.51.100.33 (198.51.100.33) — System update 2.0\n'
    + '• Unknown () — Update to 1.5.0\n\n'
    + 'Each board will be offline for approximately 30 seconds. Updates run in parallel.';
  const outcomes = [
    { answer: { ok: 2 }, toast: 'Updating 2 boards…' },
    { answer: { ok: 1 }, toast: 'Updating 1 board…' },
    { answer: { error: 'No updates started' }, toast: 'Update failed' },
  ];
  for (const o of outcomes) {
    await t.test(`answer ${JSON.stringify(o.answer)}`, () => withPage(
      { answers: { list_boards: { ok: boards }, start_all_updates: o.answer } },
      async (dovra) => {
        const { page } = dovra;
        assert.equal((await dovra.state()).updateAll, 'Update All (3)');
        await page.click('#update-all-btn');
        await dovra.waitCalls('list_boards', 2);
        const opened = await dovra.waitState((s) => s.modal, 'the Update All dialog');
        assert.deepEqual(opened.modal, { title: 'Confirm Update All', body, confirm: 'Update All' });

        await page.click('#update-confirm-btn');
        const state = await dovra.state();
        assert.deepEqual(await dovra.calls('start_all_updates'), [{ ips: ['198.51.100.31', '198.51.100.33'] }]);
        assert.deepEqual(await dovra.calls('start_update'), []);
        assertFields(state, { modal: null, toast: o.toast });
      }));
  }

  await t.test('no dialog when fewer than two boards are still updatable', () => withPage(
    { answers: { list_boards: { ok: boards } } },
    async (dovra) => {
      const started = boards.map((b) => (b.ip === '198.51.100.31' ? { ...b, update_state: 'starting' } : b))
        .filter((b) => b.ip !== '');
      await dovra.setAnswer('list_boards', { ok: started });
      await dovra.page.click('#update-all-btn');
      await dovra.waitCalls('list_boards', 2);
      assert.equal((await dovra.state()).modal, null);
    }));

  await t.test('a failed list is only logged', () => withPage(
    { answers: { list_boards: { ok: boards } } },
    async (dovra) => {
      await dovra.setAnswer('list_boards', { error: 'busy' });
      await dovra.page.click('#update-all-btn');
      await dovra.waitCalls('list_boards', 2);
      assertFields(await dovra.state(), { modal: null, toast: null });
    }));

  await t.test('closing the Update All dialog forgets its boards', () => withPage(
    { answers: { list_boards: { ok: [...boards, offer({ id: 'b6', hostname: 'orphan', ip: '' })] } } },
    async (dovra) => {
      const { page } = dovra;
      await page.click('#update-all-btn');
      await dovra.waitState((s) => s.modal, 'the Update All dialog');
      await page.click('#update-cancel-btn');
      // A single dialog for a board without an IP: Confirm must not start the earlier list.
      await page.click('#board-table-body tr:last-child .btn-update-inline');
      await page.click('#update-confirm-btn');
      await dovra.state();
      assert.deepEqual(await dovra.calls('start_all_updates'), []);
      assert.deepEqual(await dovra.calls('start_update'), []);
    }));
});

test('footer version and the release check 20 s after start', async (t) => {
  const cases = [
    { what: 'a newer release with its own page',
      latest: { ok: { version: 'v0.6.0', release_page: 'https://quorvane.com/releases/0.6.0' } },
      link: { text: 'v0.6.0 available — Download', href: 'https://quorvane.com/releases/0.6.0' } },
    { what: 'an empty release page falls back to the download page',
      latest: { ok: { version: '0.5.3', release_page: '' } },
      link: { text: 'v0.5.3 available — Download', href: DOWNLOAD_PAGE } },
    ...['javascript:alert(1)', ' JavaScript:alert(1)', 'data:text/html,x', 'file:///etc/passwd', '//evil.example/x',
      'https://', 'quorvane.com/releases'].map((page) => ({
      what: `a release page that is no web address (${page}) gives the download page`,
      latest: { ok: { version: '0.5.3', release_page: page } },
      link: { text: 'v0.5.3 available — Download', href: DOWNLOAD_PAGE } })),
    { what: 'the same version shows nothing', latest: { ok: { version: 'V0.5.2', release_page: '' } }, link: null },
    { what: 'an older version shows nothing', latest: { ok: { version: '0.4.9', release_page: '' } }, link: null },
    { what: 'an empty version shows nothing', latest: { ok: { version: '', release_page: '' } }, link: null },
    { what: 'a failed check shows nothing', latest: { error: 'Version check failed: HTTP 503' }, link: null },
  ];
  for (const c of cases) {
    // A board is listed, so the empty-table hint does not cover the footer.
    await t.test(c.what, () => withPage(
      { clock: true, version: { ok: '0.5.2' }, answers: { fetch_latest_release: c.latest, list_boards: { ok: [board()] } } },
      async (dovra) => {
        const { page } = dovra;
        assert.equal((await dovra.state()).version, 'v0.5.2');
        await page.clock.runFor(19_999);
        assert.deepEqual(await dovra.calls('fetch_latest_release'), []);
        await page.clock.runFor(1);
        assert.equal((await dovra.calls('fetch_latest_release')).length, 1);
        const state = await dovra.state();
        assert.deepEqual(state.updateLink, c.link);
        assert.equal(state.footerHasUpdate, c.link !== null);
        await page.clock.runFor(10 * 60_000);
        assert.equal((await dovra.calls('fetch_latest_release')).length, 1, 'checked more than once');

        if (c.link) {
          const before = page.url();
          await page.click('#dovra-update-link');
          assert.deepEqual(await dovra.calls('open_external_url'), [{ url: c.link.href }]);
          assert.equal(page.url(), before, 'the link navigated');
        }
      }));
  }

  await t.test('without a version: initial text stays and no check runs', () => withPage(
    { clock: true, version: { error: 'no version' } },
    async (dovra) => {
      await dovra.page.clock.runFor(60_000);
      assert.equal((await dovra.state()).version, 'v0.3.14');
      assert.deepEqual(await dovra.calls('fetch_latest_release'), []);
      assert.ok(dovra.consoleErrors.some((e) => e.includes('no version')), 'version failure not logged');
    }));
});

test('website link opens the maker site', async (t) => {
  const cases = [
    { what: 'opened', answer: { ok: null }, toast: null },
    { what: 'cannot be opened', answer: { error: 'no handler' }, toast: 'Could not open website' },
  ];
  for (const c of cases) {
    await t.test(c.what, () => withPage({ answers: { open_external_url: c.answer } }, async (dovra) => {
      const { page } = dovra;
      assert.equal(await page.textContent('#website-link'), 'quorvane.com');
      await page.click('#website-link');
      const state = await dovra.state();
      assert.deepEqual(await dovra.calls('open_external_url'), [{ url: 'https://quorvane.com' }]);
      assert.equal(state.toast, c.toast);
      assert.ok(!page.url().includes('#'), 'the link navigated');
    }));
  }
});

test('version comparison', async () => {
  const newer = [
    ['v0.4.0', '0.3.14', true],
    ['0.3.14.1', '0.3.14', true],
    ['0.10.0', '0.9.9', true],
    ['0.3.14', '0.3.14', false],
    ['0.3', '0.3.0', false],
    ['0.3.13', '0.3.14', false],
    ['0.3.0', '0.3', false],
    [' V1.0 ', '0.99.99', true],
    ['1.2-beta', '1.2', false],
    ['1.2.x', '1.2.0', false],
    ['1.2.x', '1.1.9', true],
    ['', '0.0.1', false],
  ];
  const parts = [
    [' v0.3.14 ', [0, 3, 14]],
    ['1.x.3', [1, 0, 3]],
    ['vv1', [0]],
    ['2.-1.+4', [2, -1, 4]],
    ['1. 7', [1, 7]],
  ];
  await withPage({}, async (dovra) => {
    const result = await dovra.page.evaluate(async ([n, p]) => {
      const page = await import('/footer.js');
      return {
        newer: n.map(([a, b]) => [a, b, page.isNewerVersion(a, b)]),
        parts: p.map(([v]) => [v, page.parseVersionParts(v)]),
      };
    }, [newer, parts]);
    assert.deepEqual(result.newer, newer);
    assert.deepEqual(result.parts, parts);
  });
});

test('Preferences: the four alert settings, read and written', async (t) => {
  const boxes = () => ['alert-missing', 'alert-back', 'alert-new-board', 'alert-labelled-only']
    .map((id) => document.getElementById(id).checked);

  await t.test('a round trip through the back end', () => withPage(open(), async (dovra) => {
    const { page } = dovra;
    await page.focus('#preferences-btn');
    await page.keyboard.press('Enter');
    await dovra.waitCalls('get_alert_settings');
    await dovra.until(() => !document.getElementById('alert-missing').disabled, null, 'the settings');
    assert.deepEqual(await page.evaluate(boxes), [true, true, false, true]);
    await page.click('#alert-new-board');
    await page.click('#alert-labelled-only');
    await page.click('#preferences-save-btn');
    assert.deepEqual(await dovra.waitCalls('set_alert_settings'),
      [{ missing: true, back: true, new_board: true, labelled_only: false }]);
    await dovra.until(() => document.getElementById('preferences-modal').hidden, null, 'the dialog to close');
    assert.equal(await page.evaluate(focused), 'preferences-btn');

    await page.keyboard.press('Enter');
    await dovra.waitCalls('get_alert_settings', 2);
    await dovra.until(() => !document.getElementById('alert-missing').disabled, null, 'the settings');
    assert.deepEqual(await page.evaluate(boxes), [true, true, true, false]);
    // Tab stays inside; Escape closes without writing.
    const seen = [];
    for (let i = 0; i < 7; i += 1) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(focused));
    }
    assert.deepEqual(seen, ['alert-back', 'alert-new-board', 'alert-labelled-only', 'preferences-cancel-btn',
      'preferences-save-btn', 'alert-missing', 'alert-back']);
    await page.click('#alert-missing');
    await page.keyboard.press('Escape');
    assert.ok(await page.evaluate(() => document.getElementById('preferences-modal').hidden));
    assert.equal((await dovra.calls('set_alert_settings')).length, 1);
  }));

  await t.test('a refused save is shown in the dialog', () => withPage(
    open({ answers: { set_alert_settings: { error: 'Could not write settings.json' } } }), async (dovra) => {
      const { page } = dovra;
      await page.click('#preferences-btn');
      await dovra.until(() => !document.getElementById('alert-missing').disabled, null, 'the settings');
      await page.click('#preferences-save-btn');
      await dovra.until(() => !document.getElementById('preferences-error').hidden, null, 'the error');
      assert.equal(await page.evaluate(() => document.getElementById('preferences-error').textContent),
        'Could not save the settings: Could not write settings.json');
      assert.equal(await page.evaluate(() => document.getElementById('preferences-modal').hidden), false);
    }));
});

