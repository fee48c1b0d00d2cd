// The filter box: which boards the table (and the Missing view) shows, by the words
// typed into it. Plain words, as one text, must be in the board's name, type,
// address or firmware, or in its label, note or tags; each `tag:NAME` word must name
// one of its tags exactly. Both ignore case, as tags are typed by hand.

const FILTERED_FIELDS = ['hostname', 'board_type', 'ip', 'firmware_version'];
const TAG_PREFIX = 'tag:';

const filterInput = document.getElementById('board-filter');

// The box's text as {text, tags}, lower case; null when it filters nothing.
export function parseFilter(query) {
  const words = String(query ?? '').trim().split(/\s+/).filter((w) => w !== '');
  const tags = [];
  const plain = [];
  for (const word of words) {
    if (word.toLowerCase().startsWith(TAG_PREFIX)) {
      // "tag:" alone is a tag still being typed: it narrows nothing yet.
      if (word.length > TAG_PREFIX.length) tags.push(word.slice(TAG_PREFIX.length).toLowerCase());
    } else {
      plain.push(word);
    }
  }
  const text = plain.join(' ').toLowerCase();
  return text === '' && tags.length === 0 ? null : { text, tags };
}

const holds = (value, needle) => typeof value === 'string' && value.toLowerCase().includes(needle);

// Whether `board` (a record of the list, or an inventory entry) with its inventory
// `entry` (or none) passes `filter` (from parseFilter).
export function passesFilter(filter, board, entry) {
  if (filter === null) return true;
  const tags = entry ? entry.tags : [];
  for (const wanted of filter.tags) {
    if (!tags.some((tag) => tag.toLowerCase() === wanted)) return false;
  }
  const needle = filter.text;
  if (needle === '') return true;
  return FILTERED_FIELDS.some((field) => holds(board[field], needle))
    || (!!entry && (holds(entry.label, needle) || holds(entry.note, needle)
      || tags.some((tag) => holds(tag, needle))));
}

// Whether the board passes the filter `query`, its inventory entry being `entry`.
export function boardMatchesFilter(board, query, entry) {
  return passesFilter(parseFilter(query), board, entry);
}

// The boards that pass the filter, in the order given; `entryOf(board)` is a board's
// inventory entry.
export function filterBoards(boards, query, entryOf = () => undefined) {
  const filter = parseFilter(query);
  if (filter === null) return boards;
  return boards.filter((b) => passesFilter(filter, b, entryOf(b)));
}

export function formatFilteredCount(shown, total) {
  return `${shown} of ${total} boards`;
}

// `setFilter(text)` applies the box's text as it is typed.
export function setupFilter({ setFilter }) {
  filterInput.addEventListener('input', () => setFilter(filterInput.value));
}
