/*
 * Keeps a lasting record of every board seen, keyed by board id and persisted to a JSON file. All
 * state sits in one Shared object behind a mutex. open loads the file once, moving an unusable one
 * aside. sync merges each list of seen boards and reports what was added, changed, removed, gone
 * missing or come back. set_notes and forget change what the user wrote. A change asks the
 * PacedWriter for a write, and write_file then copies the entries under the lock and writes them
 * outside it, sorted by id. Entries without user fields are dropped once unseen for
 * kInventoryForgetAfterSecs. The count is bounded by kInventoryMaxEntries, and an estimate of the
 * file's size is bounded by kInventoryMaxBytes.
 */
#include "registry/inventory.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "record/board.hpp"
#include "registry/known_boards.hpp"
#include "runtime/data_file.hpp"
#include "runtime/paced_writer.hpp"

namespace dovra {

namespace {

// A change of last_seen alone is written at most this often: the file says when a
// missing board was last seen, and a minute is finer than anyone reads it.
constexpr std::uint64_t kLastSeenWriteSecs = 60;

std::string name_of(const InventoryEntry& entry) {
  // The label is preferred, then the host name, then the address; this is the name used in missing
  // and back reports.
  if (!entry.label.empty()) return entry.label;
  if (!entry.hostname.empty()) return entry.hostname;
  return entry.ip;
}

// The file's size, near enough to keep it under kInventoryMaxBytes: the JSON of the
// fields plus the keys and indentation around them.
std::size_t approximate_bytes(const InventoryEntry& e) {
  // For example, an entry with every text field empty and one tag "lab" counts 260 + 3 + 12 = 275
  // bytes. The note is counted twice.
  std::size_t size = 260 + e.id.size() + e.ip.size() + e.hostname.size() + e.board_type.size() +
                     e.firmware_version.size() + e.label.size() + e.note.size() * 2;
  for (const auto& tag : e.tags) size += tag.size() + 12;
  return size;
}

// Adds to `into` what the user wrote in `from` and `into` lacks: an empty label or
// note is filled, tags are joined while they fit.
void merge_user_fields(InventoryEntry& into, const InventoryEntry& from) {
  if (into.label.empty()) into.label = from.label;
  if (into.note.empty()) into.note = from.note;
  for (const std::string& tag : from.tags) {
    // Tags already present are skipped, and nothing more is added once kMaxTags is reached.
    if (into.tags.size() < kMaxTags && std::ranges::find(into.tags, tag) == into.tags.end()) into.tags.push_back(tag);
  }
  // The earlier first sighting of the two is kept.
  into.first_seen_unix = std::min(into.first_seen_unix, from.first_seen_unix);
}

}  // namespace

Json to_json(const InventoryView& view) {
  Json json = to_json(view.entry);
  json["listed"] = view.listed;
  return json;
}

// All state of an Inventory, held through shared_ptr and guarded by mutex.
struct Inventory::Shared {
  std::mutex mutex;
  std::unordered_map<std::string, InventoryEntry> entries;
  std::unordered_set<std::string> listed;        // ids in the map at the last sync
  std::unordered_set<std::string> gone_missing;  // ids that left the map during this run
  std::optional<std::filesystem::path> path;
  bool writable = false;  // false while a file we could not move aside is at the path
  std::optional<std::string> problem;
  // When sync last asked for a write, used to pace writes caused only by last_seen changes.
  std::uint64_t last_seen_written = 0;
  Inventory::WallClock clock;
  // The writer's callback uses this object, so the destructor stops the writer before the members
  // go away.
  std::shared_ptr<PacedWriter> writer = PacedWriter::create("inventory", [this] { write_file(); });

  ~Shared() { writer->stop(); }

  InventoryView view(const InventoryEntry& entry) const { return {entry, listed.contains(entry.id)}; }

  void write_file() {
    // The entries are copied under the lock and the file is written outside it, so slow disk work
    // never holds the mutex. Sorting by id gives the file an order that does not depend on the
    // hash map.
    std::vector<InventoryEntry> copy;
    std::filesystem::path target;
    {
      std::lock_guard lock(mutex);
      // Nothing is written before open has set a path, or while the file at the path must be left
      // alone.
      if (!path || !writable) return;
      target = *path;
      copy.reserve(entries.size());
      for (const auto& [id, entry] : entries) copy.push_back(entry);
    }
    std::ranges::sort(copy, {}, &InventoryEntry::id);
    if (auto written = write_file_atomically(target, render_inventory_file(copy)); !written) {
      std::cerr << "Inventory: failed to write " << target.string() << ": " << written.error() << '\n';
    }
  }

  // Room for one more entry: the longest unseen entry without user fields that is not
  // listed gives way. False when every entry is listed or the user's.
  bool make_room() {
    if (entries.size() < kInventoryMaxEntries) return true;
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // Entries with user fields and boards in the current list are never evicted.
      if (has_user_fields(it->second) || listed.contains(it->first)) continue;
      // The smallest last_seen_unix wins; on a tie, the first found in map order is kept.
      if (oldest == entries.end() || it->second.last_seen_unix < oldest->second.last_seen_unix) oldest = it;
    }
    if (oldest == entries.end()) return false;
    entries.erase(oldest);
    return true;
  }

  std::size_t approximate_file_bytes() const {
    std::size_t size = 64;
    for (const auto& [id, entry] : entries) size += approximate_bytes(entry);
    return size;
  }
};

Inventory::Inventory(WallClock clock) : shared_(std::make_shared<Shared>()) { shared_->clock = std::move(clock); }
// The default clock is unix_now.
Inventory::Inventory() : Inventory(unix_now) {}

void Inventory::init_from_app(const AppHandle& app) const {
  auto dir = app.app_data_dir();
  if (!dir) {
    std::cerr << "Inventory: could not resolve app data dir: " << dir.error() << '\n';
    return;
  }
  std::error_code ignored;
  // A failure here is not reported; open then meets a missing file, and a later failed write is
  // logged by write_file.
  std::filesystem::create_directories(*dir, ignored);
  open(*dir / kInventoryFileName);
}

namespace {

// Moves a file we cannot use out of the way under a name of its own; the name, or
// nothing when it could not be moved.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::uint64_t now) {
  // Names are tried as path.damaged-<now>, then path.damaged-<now>-1 up to -99. Any existing entry
  // at a name, a symlink included, skips that name. A failed rename, or a hundred names all taken,
  // gives nothing.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path aside = path;
    aside += ".damaged-" + std::to_string(now) + (attempt > 0 ? "-" + std::to_string(attempt) : "");
    std::error_code error;
    if (std::filesystem::symlink_status(aside, error).type() != std::filesystem::file_type::not_found) continue;
    std::filesystem::rename(path, aside, error);
    if (!error) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void Inventory::open(const std::filesystem::path& path) const {
  remove_abandoned_temp_files(path);
  const std::uint64_t now = shared_->clock();
  std::vector<InventoryEntry> loaded;
  std::optional<std::string> refused;  // why the file is not ours to read
  std::optional<std::string> problem;
  std::error_code error;
  // symlink_status does not follow links, so a symlink at the path is refused as not a regular
  // file.
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    // No inventory yet: it begins now.
  } else if (status.type() != std::filesystem::file_type::regular) {
    refused = "it is not a regular file";
  } else if (auto size = std::filesystem::file_size(path, error); error || size > kInventoryMaxBytes) {
    refused = error ? "its size could not be read" : "it is larger than 4 MiB";
  } else if (auto text = read_file_within(path, kInventoryMaxBytes); !text) {
    // A read failure leaves the file in place and turns writing off, unlike a refused file, which
    // is moved aside.
    problem = "Inventory: " + path.string() + " could not be read; it is left as it is and not written";
  } else if (auto parsed = parse_inventory_file(*text); !parsed) {
    refused = "it is damaged (" + parsed.error() + ")";
  } else if (parsed->size() > kInventoryMaxEntries) {
    refused = "it holds more than 4096 boards";
  } else {
    loaded = std::move(*parsed);
  }
  bool writable = !problem.has_value();
  if (refused) {
    if (auto aside = move_aside(path, now)) {
      problem = "Inventory: " + path.filename().string() + " was not used because " + *refused + "; it was kept as " +
                aside->string() + " and a new inventory was started";
    } else {
      problem = "Inventory: " + path.string() + " was not used because " + *refused +
                ", and it could not be moved aside; it is left as it is and not written";
      // The file could not be moved, so writing stays off and the file is left intact.
      writable = false;
    }
  }
  if (problem) std::cerr << *problem << '\n';

  // The lock is taken only after all file work is done.
  std::lock_guard lock(shared_->mutex);
  // Entries made before the file was read (boards that answered at once) are kept.
  for (auto& entry : loaded) {
    // Loaded entries without user fields that are already past the forget age are dropped.
    // try_emplace keeps an entry that sync made earlier for the same id.
    if (!has_user_fields(entry) && now > entry.last_seen_unix + kInventoryForgetAfterSecs) continue;
    std::string id = entry.id;
    shared_->entries.try_emplace(std::move(id), std::move(entry));
  }
  shared_->path = path;
  shared_->writable = writable;
  shared_->problem = std::move(problem);
  // A fresh file is asked for at once, to take the place of the one moved aside.
  if (refused && writable) shared_->writer->request();
}

std::optional<std::string> Inventory::problem() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->problem;
}

InventorySync Inventory::sync(const std::vector<SeenBoard>& listed) const {
  InventorySync out;
  const std::uint64_t now = shared_->clock();
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  std::unordered_set<std::string> listed_now;
  listed_now.reserve(listed.size());
  for (const SeenBoard& seen : listed) listed_now.insert(seen.id);

  // Entries of boards known by a provisional id, by address, while not listed: a board
  // that names its hardware address now takes its entry over, as the map's key moved.
  std::unordered_map<std::string, std::string> provisional_at;
  // Only entries that have an address and are missing from this list qualify. When two share an
  // address, emplace keeps the first found.
  for (const auto& [id, entry] : s.entries) {
    if (is_provisional_id(id) && !entry.ip.empty() && !listed_now.contains(id)) provisional_at.emplace(entry.ip, id);
  }

  bool last_seen_changed = false;
  for (const SeenBoard& seen : listed) {
    auto it = s.entries.find(seen.id);
    std::optional<InventoryEntry> provisional;
    if (!is_provisional_id(seen.id)) {
      // A hardware id seen at the same address as such an entry takes it over. The provisional id
      // is reported as removed and dropped from every set.
      if (auto at = provisional_at.find(seen.ip); at != provisional_at.end()) {
        auto moved = s.entries.find(at->second);
        // The entry is moved out before the map node is erased.
        provisional = std::move(moved->second);
        out.removed.push_back(moved->first);
        s.listed.erase(moved->first);
        s.gone_missing.erase(moved->first);
        s.entries.erase(moved);
        provisional_at.erase(at);
      }
    }
    bool is_new = false;
    if (it == s.entries.end()) {
      if (provisional) {
        provisional->id = seen.id;
        // The provisional entry is kept under the new hardware id, with its user fields and first
        // sighting.
        it = s.entries.emplace(seen.id, std::move(*provisional)).first;
      } else if (!s.make_room()) {
        // The static flag limits the message to once per process; the board is skipped.
        static bool reported = false;
        if (!reported) std::cerr << "Inventory full (" << kInventoryMaxEntries << " boards): new boards are not kept\n";
        reported = true;
        continue;
      } else {
        is_new = true;
        // A new entry's first sighting is the board's own last-seen time.
        it = s.entries.emplace(seen.id, InventoryEntry{.id = seen.id, .first_seen_unix = seen.last_seen_unix}).first;
      }
    } else if (provisional) {
      // Both known: what the user wrote under either is kept, the hardware id's first.
      merge_user_fields(it->second, *provisional);
    }
    InventoryEntry& entry = it->second;
    bool changed = is_new || provisional.has_value();
    for (auto [field, value] : {std::pair{&entry.ip, &seen.ip}, std::pair{&entry.hostname, &seen.hostname},
                                std::pair{&entry.board_type, &seen.board_type},
                                std::pair{&entry.firmware_version, &seen.firmware_version}}) {
      // An empty value from the board never clears a stored one.
      if (!value->empty() && *field != *value) {
        *field = *value;
        changed = true;
      }
    }
    if (!s.listed.contains(seen.id)) {
      changed = true;
      // The time away is taken before last_seen is updated below. For example, last_seen 1000 and
      // now 1600 give 600 seconds.
      if (s.gone_missing.erase(seen.id) > 0) {
        const std::uint64_t since = entry.last_seen_unix;
        out.back.push_back({.id = entry.id,
                            .ip = entry.ip,
                            .name = name_of(entry),
                            .missing_seconds = now > since ? now - since : 0,
                            .labelled = !entry.label.empty()});
      }
    }
    // last_seen only moves forward, so an older report cannot lower it.
    if (seen.last_seen_unix > entry.last_seen_unix) {
      entry.last_seen_unix = seen.last_seen_unix;
      last_seen_changed = true;
    }
    // A new entry is reported both as added and as changed.
    if (is_new) out.added.push_back({entry, true});
    if (changed) out.changed.push_back({entry, true});
  }

  // Boards in the previous list but not in this one are marked gone missing and sent as changed,
  // with listed false.
  for (const std::string& id : s.listed) {
    if (listed_now.contains(id)) continue;
    auto it = s.entries.find(id);
    if (it == s.entries.end()) continue;  // forgotten, or moved to another id
    s.gone_missing.insert(id);
    out.missing.push_back({.id = id,
                           .ip = it->second.ip,
                           .name = name_of(it->second),
                           .last_seen_unix = it->second.last_seen_unix,
                           .labelled = !it->second.label.empty()});
    out.changed.push_back({it->second, false});
  }
  // The old set is replaced only now, because the loops above compare against it.
  s.listed = std::move(listed_now);

  // Ageing runs after the listed set is updated, so no board in this list can be dropped.
  std::erase_if(s.entries, [&](const auto& kv) {
    const InventoryEntry& e = kv.second;
    const bool aged = !has_user_fields(e) && !s.listed.contains(e.id) && now > e.last_seen_unix + kInventoryForgetAfterSecs;
    if (aged) out.removed.push_back(e.id);
    return aged;
  });

  if (!out.changed.empty() || !out.removed.empty()) {
    s.last_seen_written = now;
    s.writer->request();
  } else if (last_seen_changed && now >= s.last_seen_written + kLastSeenWriteSecs) {
    s.last_seen_written = now;
    s.writer->request();
  }
  return out;
}

std::vector<InventoryView> Inventory::list() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<InventoryView> out;
  out.reserve(shared_->entries.size());
  // The order is the hash map's, not sorted.
  for (const auto& [id, entry] : shared_->entries) out.push_back(shared_->view(entry));
  return out;
}

std::optional<InventoryView> Inventory::find(std::string_view id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->entries.find(std::string(id));
  if (it == shared_->entries.end()) return std::nullopt;
  return shared_->view(it->second);
}

std::optional<std::string> Inventory::id_at(std::string_view ip) const {
  std::lock_guard lock(shared_->mutex);
  const InventoryEntry* best = nullptr;
  for (const auto& [id, entry] : shared_->entries) {
    // When several entries share the address, the one seen most recently wins; on a tie, the first
    // found is kept.
    if (entry.ip == ip && (best == nullptr || entry.last_seen_unix > best->last_seen_unix)) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

std::expected<InventoryView, std::string> Inventory::set_notes(std::string_view id, const BoardNotes& notes) const {
  // All given fields are checked before the lock is taken; any invalid field returns its error and
  // changes nothing. Fields absent from notes keep their stored values.
  BoardNotes checked;
  if (notes.label) {
    auto label = checked_label(*notes.label);
    if (!label) return std::unexpected(label.error());
    checked.label = std::move(*label);
  }
  if (notes.note) {
    auto note = checked_note(*notes.note);
    if (!note) return std::unexpected(note.error());
    checked.note = std::move(*note);
  }
  if (notes.tags) {
    auto tags = checked_tags(*notes.tags);
    if (!tags) return std::unexpected(tags.error());
    checked.tags = std::move(*tags);
  }
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(std::string(id));
  if (it == s.entries.end()) return std::unexpected("No board with id " + std::string(id));
  InventoryEntry updated = it->second;
  if (checked.label) updated.label = std::move(*checked.label);
  if (checked.note) updated.note = std::move(*checked.note);
  if (checked.tags) updated.tags = std::move(*checked.tags);
  // The new file estimate is the current total, minus this entry's old size, plus its new size.
  const std::size_t bytes = s.approximate_file_bytes() - approximate_bytes(it->second) + approximate_bytes(updated);
  // Only growth past the limit is refused, so shortening notes is allowed even when the file is
  // already over.
  if (bytes > kInventoryMaxBytes && approximate_bytes(updated) > approximate_bytes(it->second)) {
    return std::unexpected(std::string("The inventory is full (4 MiB at most): shorten some notes first"));
  }
  it->second = std::move(updated);
  s.writer->request();
  return s.view(it->second);
}

std::expected<std::optional<InventoryView>, std::string> Inventory::forget(std::string_view id) const {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(std::string(id));
  if (it == s.entries.end()) return std::unexpected("No board with id " + std::string(id));
  // The write is asked for in both branches below.
  s.writer->request();
  // A board not in the current list is erased outright and the result is empty.
  if (!s.listed.contains(it->second.id)) {
    s.gone_missing.erase(it->second.id);
    s.entries.erase(it);
    return std::nullopt;
  }
  // A listed board starts again as a board seen for the first time now.
  InventoryEntry& entry = it->second;
  // User fields are cleared and the board's own fields and last_seen are kept; the first sighting
  // becomes now.
  entry = InventoryEntry{.id = entry.id,
                         .ip = entry.ip,
                         .hostname = entry.hostname,
                         .board_type = entry.board_type,
                         .firmware_version = entry.firmware_version,
                         .first_seen_unix = s.clock(),
                         .last_seen_unix = entry.last_seen_unix};
  return s.view(entry);
}

void Inventory::flush() const {
  // Asks for a write, then waits on the writer's wait_written.
  shared_->writer->request();
  shared_->writer->wait_written();
}

}  // namespace dovra
