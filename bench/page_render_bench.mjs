// What the page's table costs in Chromium (the page tier's harness and fake shell):
// rendering 250 rows from one list, one changed board in 250, an identical list, and
// 100 lists arriving within one frame; then a fleet of 2,000 boards: all rows new, one
// board changed (on screen, and off screen), an identical list. Prints one line per
// figure: name <tab> value <tab> goal. Run by bench/fleet_bench.py, or by hand:
//   node bench/page_render_bench.mjs

import { board, launchBrowser, openPage } from '../tests/page/harness.mjs';

const RUNS = 15;
const BIG = 2000;
const BIG_RUNS = 7;

// `count` boards; `change` maps an index to members that replace the board's own.
// Fleets larger than a /24 take their addresses from the lab's fleet network.
function fleet(count, change = {}) {
  return Array.from({ length: count }, (_, i) => board({
    id: `02000033${(100 + i).toString(16).padStart(4, '0')}`,
    hostname: `board-${String(i).padStart(count > 1000 ? 4 : 3, '0')}`,
    ip: count > 250 ? `198.18.${Math.floor(i / 250)}.${10 + (i % 250)}` : `198.51.100.${10 + (i % 245)}`,
    receiving_data: true,
    frame_rate: 29.97,
    uptime: '1 hour',
    ...(change[i] || {}),
  }));
}

// In the page: the time the page spends on `lists`, whether it works when they are
// handed over or at the next frame: handing them over and the layout that needs at
// once, plus the next frame's work up to a forced layout. A frame callback queued
// before the lists marks the start of that frame's work; one queued after them runs
// after the page's own. The idle time between the two is not counted.
function measureInPage(lists) {
  const fake = window.__dovraFake;
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  return frame().then(() => new Promise((resolve) => {
    let frameStart = 0;
    requestAnimationFrame(() => { frameStart = performance.now(); });
    const t0 = performance.now();
    for (const list of lists) fake.emit('boards-updated', list);
    void document.body.offsetHeight;
    const handing = performance.now() - t0;
    requestAnimationFrame(() => {
      void document.body.offsetHeight;
      resolve(handing + (performance.now() - frameStart));
    });
  }));
}

// Counts the changes to the document that `list` causes, handed to the page after
// `before` was shown, up to the frame after it.
function mutationsInPage([before, list]) {
  const fake = window.__dovraFake;
  const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  fake.emit('boards-updated', before);
  return twoFrames().then(() => {
    let count = 0;
    const observer = new MutationObserver((records) => { count += records.length; });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    fake.emit('boards-updated', list);
    return twoFrames().then(() => {
      count += observer.takeRecords().length;
      observer.disconnect();
      return count;
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const browser = await launchBrowser();
  try {
    const dovra = await openPage(browser, {});
    const { page } = dovra;
    const full = fleet(250);
    const fresh = [];
    const oneChanged = [];
    const identical = [];
    const burst = [];
    for (let run = 0; run < RUNS; run += 1) {
      await page.evaluate(measureInPage, [[]]);
      fresh.push(await page.evaluate(measureInPage, [full]));
      oneChanged.push(await page.evaluate(measureInPage, [fleet(250, { [run * 13 % 250]: { uptime: `${run} hours` } })]));
      identical.push(await page.evaluate(measureInPage, [fleet(250, { [run * 13 % 250]: { uptime: `${run} hours` } })]));
      const many = Array.from({ length: 100 }, (_, k) => fleet(250, { [k]: { frame_rate: 30 + k } }));
      burst.push(await page.evaluate(measureInPage, [many]));
    }
    const same = await page.evaluate(mutationsInPage, [full, fleet(250)]);
    const one = await page.evaluate(mutationsInPage, [full, fleet(250, { 7: { uptime: '9 hours' } })]);
    const rows = await page.evaluate(() => document.querySelectorAll('#board-table-body tr').length);

    // A fleet of 2,000. The changed board is one of the first rows, on screen at the
    // top of the table; "off screen" changes one far down the list.
    const big = fleet(BIG);
    const bigFresh = [];
    const bigOne = [];
    const bigOff = [];
    const bigIdentical = [];
    for (let run = 0; run < BIG_RUNS; run += 1) {
      await page.evaluate(measureInPage, [[]]);
      bigFresh.push(await page.evaluate(measureInPage, [big]));
      bigOne.push(await page.evaluate(measureInPage, [fleet(BIG, { [run % 5]: { uptime: `${run} hours` } })]));
      bigOff.push(await page.evaluate(measureInPage, [fleet(BIG, { [run % 5]: { uptime: `${run} hours` },
        [1000 + run * 97]: { frame_rate: 30 + run } })]));
      bigIdentical.push(await page.evaluate(measureInPage, [fleet(BIG, { [run % 5]: { uptime: `${run} hours` },
        [1000 + run * 97]: { frame_rate: 30 + run } })]));
    }
    const bigSame = await page.evaluate(mutationsInPage, [big, fleet(BIG)]);
    const bigOneMutations = await page.evaluate(mutationsInPage, [big, fleet(BIG, { 3: { uptime: '9 hours' } })]);
    const bigRows = await page.evaluate(() => document.querySelectorAll('#board-table-body tr').length);
    await dovra.close();

    const ms = (x) => `${x.toFixed(2)} ms`;
    console.log(`render 250 rows from one list (median of ${RUNS})\t${ms(median(fresh))}\t< 16 ms`);
    console.log(`one board changed in 250 (median)\t${ms(median(oneChanged))}\tcontext`);
    console.log(`identical list of 250 (median)\t${ms(median(identical))}\tcontext`);
    console.log(`100 lists of 250 within one frame (median)\t${ms(median(burst))}\tcontext`);
    console.log(`DOM mutations: identical list / one board changed\t${same} / ${one}\tcontext (rows shown: ${rows})`);
    console.log(`page: all 2,000 rows new (median of ${BIG_RUNS})\t${ms(median(bigFresh))}\t< 16 ms`);
    console.log(`page: one board changed among 2,000, its row on screen (median)\t${ms(median(bigOne))}\t< 2 ms`);
    console.log(`page: one board changed among 2,000, off screen (median)\t${ms(median(bigOff))}\t< 2 ms`);
    console.log(`page: identical list of 2,000 (median)\t${ms(median(bigIdentical))}\tcontext`);
    console.log(`DOM mutations with 2,000: identical list / one board changed\t${bigSame} / ${bigOneMutations}`
      + `\tcontext (row elements: ${bigRows})`);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
