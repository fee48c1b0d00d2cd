// The fleet the inventory tests share: three listed boards with their entries (a
// label, notes, tags in two cases) and three missing boards, and what the page shows
// of the focus and of the Missing view.

import { board, entry } from './harness.mjs';

export const NOW = Date.parse('2025-03-01T12:00:01Z') / 1000;

export const BOARDS = [
  board({ id: 'l1', hostname: 'stage-left', ip: '198.51.100.11' }),
  board({ id: 'l2', hostname: 'stage-right', ip: '198.51.100.12' }),
  board({ id: 'l3', hostname: 'booth', ip: '198.51.100.13', board_type: 'Stage Box' }),
];
export const LISTED = [
  entry(BOARDS[0], { label: 'Truss west', note: 'Behind the curtain', tags: ['rack-3', 'dmx'] }),
  entry(BOARDS[1], { label: '', note: 'Spare PSU in the case', tags: ['Rack-3'] }),
  entry(BOARDS[2]),
];
export const gone = (id, overrides) => entry(board({ id, hostname: `host-${id}`, ip: '', firmware_version: '' }),
  { listed: false, ...overrides });
export const MISSING = [
  gone('m1', { hostname: 'lobby', ip: '198.51.100.40', firmware_version: '1.2.0', label: 'Lobby sign',
    tags: ['foyer'], last_seen_unix: NOW - 2 * 3600 - 5 }),
  gone('m2', { hostname: 'dock', ip: '198.51.100.41', firmware_version: '1.4.2', last_seen_unix: NOW - 3 * 86400 }),
  gone('m3', { hostname: 'attic', ip: '', last_seen_unix: NOW - 20 }),
];
export const INVENTORY = [...LISTED, ...MISSING];

export const open = (options = {}) => ({
  answers: { list_boards: { ok: BOARDS }, ...options.answers },
  inventory: options.inventory ?? INVENTORY,
  clock: options.clock,
  viewport: options.viewport,
});

// In the page: the control holding the focus, by class and row place, or by id.
export function focused() {
  const node = document.activeElement;
  if (!node || node === document.body) return null;
  if (node.id) return node.id;
  const tr = node.closest('tbody > tr');
  return `${node.className}${tr ? `@${Number(tr.getAttribute('aria-rowindex')) - 2}` : ''}`;
}

// In the page: the Missing view as shown: the switch, and each row in the document.
export function missingView() {
  const button = document.getElementById('missing-btn');
  const wrap = document.getElementById('missing-wrap');
  const empty = document.getElementById('missing-empty');
  return {
    button: button.textContent,
    pressed: button.getAttribute('aria-pressed'),
    table: document.getElementById('table-wrap').checkVisibility(),
    shown: wrap.checkVisibility(),
    empty: empty.checkVisibility() ? empty.textContent.trim() : null,
    total: Number(wrap.querySelector('table').getAttribute('aria-rowcount')) - 1,
    rows: [...document.querySelectorAll('#missing-table-body > tr')]
      .sort((a, b) => Number(a.getAttribute('aria-rowindex')) - Number(b.getAttribute('aria-rowindex')))
      .map((tr) => ({
        name: tr.querySelector('.missing-name').textContent,
        tags: [...tr.querySelectorAll('.tag-chip')].map((chip) => chip.textContent),
        ip: tr.children[1].textContent,
        firmware: tr.children[2].textContent,
        seen: tr.children[3].textContent,
        copy: tr.querySelector('.btn-copy-address').disabled ? null : tr.querySelector('.btn-copy-address')
          .getAttribute('aria-label'),
        probe: tr.querySelector('.btn-probe').textContent,
        forget: tr.querySelector('.btn-forget').getAttribute('aria-label'),
      })),
  };
}

