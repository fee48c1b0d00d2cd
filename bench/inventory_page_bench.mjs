// What the inventory costs the page in Chromium (the page tier's harness and fake
// shell): with 2,000 missing boards, the main-thread time from pressing "Missing (N)"
// to its rows laid out in the frame after; and applying one inventory-changed that
// carries 4,096 entries (the table of 250 boards and the Missing view shown again).
// Prints figures next to their goals; asserts nothing. Run inside a private network
// namespace like the page tier:
//   node bench/inventory_page_bench.mjs

import { board, entry, launchBrowser, openPage } from '../tests/page/harness.mjs';

const MISSING = 2000;
const CHANGED = 4096;
const RUNS = 9;

const NOW = Math.floor(Date.now() / 1000);

function fleetBoard(i) {
  return board({
    id: `02000033${(0x1000 + i).toString(16).padStart(4, '0')}`,
    hostname: `board-${String(i).padStart(4, '0')}`,
    ip: `198.18.${Math.floor(i / 250)}.${10 + (i % 250)}`,
  });
}

// 250 listed boards with their entries (half labelled, some tagged), and `missing`
// entries of boards not listed.
function inventory(missing, round = 0) {
  const listed = Array.from({ length: 250 }, (_, i) => entry(fleetBoard(i), {
    label: i % 2 === 0 ? `Rack ${i} r${round}` : '', tags: i % 5 === 0 ? ['rack-3', 'dmx'] : [],
  }));
  const gone = Array.from({ length: missing }, (_, k) => entry(fleetBoard(250 + k), {
    listed: false, label: k % 3 === 0 ? `Spare ${k}` : '', last_seen_unix: NOW - k * 97 - round,
    note: k % 7 === 0 ? 'Kept in the truck' : '',
  }));
  return [...listed, ...gone];
}

// In the page: time from the click on the switch to the end of the next frame's
// layout: the click's own work, then the frame's.
function toggleInPage() {
  const button = document.getElementById('missing-btn');
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  return frame().then(() => new Promise((resolve) => {
    let frameStart = 0;
    requestAnimationFrame(() => { frameStart = performance.now(); });
    const t0 = performance.now();
    button.click();
    void document.body.offsetHeight;
    const handling = performance.now() - t0;
    requestAnimationFrame(() => {
      void document.body.offsetHeight;
      resolve({ ms: handling + (performance.now() - frameStart),
        rows: document.querySelectorAll('#missing-table-body tr').length });
    });
  }));
}

// In the page: applying one inventory-changed with `entries`, to the layout after it.
function changeInPage(entries) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  return frame().then(() => new Promise((resolve) => {
    const t0 = performance.now();
    window.__dovraFake.emit('inventory-changed', { entries, removed: [] });
    void document.body.offsetHeight;
    resolve(performance.now() - t0);
  }));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const browser = await launchBrowser();
  try {
    const boards = Array.from({ length: 250 }, (_, i) => fleetBoard(i));
    const dovra = await openPage(browser, {
      answers: { list_boards: { ok: boards } }, inventory: inventory(MISSING), viewport: { width: 1000, height: 800 },
    });
    const { page } = dovra;
    await dovra.until(() => document.getElementById('missing-btn').textContent === 'Missing (2000)', null,
      'the inventory');
    const shows = [];
    let rows = 0;
    for (let run = 0; run < RUNS; run += 1) {
      const shown = await page.evaluate(toggleInPage);
      shows.push(shown.ms);
      rows = shown.rows;
      await page.evaluate(toggleInPage);  // back to the table
    }
    // 4,096 entries changed at once (250 listed, 3,846 missing), with the table shown
    // and with the Missing view shown.
    const onTable = [];
    const onMissing = [];
    for (let run = 0; run < RUNS; run += 1) {
      onTable.push(await page.evaluate(changeInPage, inventory(CHANGED - 250, 2 * run + 1)));
    }
    await page.evaluate(toggleInPage);
    for (let run = 0; run < RUNS; run += 1) {
      onMissing.push(await page.evaluate(changeInPage, inventory(CHANGED - 250, 2 * run + 2)));
    }
    await dovra.close();

    const ms = (x) => `${x.toFixed(2)} ms`;
    console.log(`missing view with ${MISSING} entries: ${ms(median(shows))} (goal < 16 ms; median of ${RUNS}, `
      + `${rows} rows in the document)`);
    console.log(`one inventory-changed with ${CHANGED} entries, table shown: ${ms(median(onTable))} (median of ${RUNS})`);
    console.log(`one inventory-changed with ${CHANGED} entries, missing view shown: ${ms(median(onMissing))} `
      + `(median of ${RUNS})`);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
