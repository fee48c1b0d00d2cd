// The filter box: which boards the table shows, by the words typed into it.

const FILTERED_FIELDS = ['hostname', 'board_type', 'ip', 'firmware_version'];

const filterInput = document.getElementById('board-filter');

// Whether the board's name, type, address or firmware holds `query`, ignoring case.
export function boardMatchesFilter(board, query) {
  const needle = String(query ?? '').trim().toLowerCase();
  if (needle === '') return true;
  return FILTERED_FIELDS.some((field) => typeof board[field] === 'string'
    && board[field].toLowerCase().includes(needle));
}

// The boards that pass the filter, in the order given.
export function filterBoards(boards, query) {
  return boards.filter((b) => boardMatchesFilter(b, query));
}

export function formatFilteredCount(shown, total) {
  return `${shown} of ${total} boards`;
}

// `setFilter(text)` applies the box's text to the table as it is typed.
export function setupFilter({ setFilter }) {
  filterInput.addEventListener('input', () => setFilter(filterInput.value));
}
