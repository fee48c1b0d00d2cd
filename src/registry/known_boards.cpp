#include "registry/known_boards.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>

#include "record/board.hpp"
#include "runtime/data_file.hpp"
#include "runtime/paced_writer.hpp"

namespace dovra {
namespace {
// 50 entries take a few kilobytes; a file near this size is no file of ours.
constexpr std::size_t kKnownBoardsFileLimit = 1024 * 1024;
}  // namespace

struct KnownBoardsStore::Shared {
  // The two locks are never held together.
  std::mutex map_mutex;
  KnownBoardsMap map;
  std::mutex path_mutex;
  std::optional<std::filesystem::path> path;
  KnownBoardsStore::WallClock clock;
  std::shared_ptr<PacedWriter> writer =
      PacedWriter::create("known-boards", [this] { write_file(); });

  ~Shared() { writer->stop(); }
  void write_file();
};

std::uint64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

std::uint64_t age_of(const KnownBoard& board, std::uint64_t now) {
  return now > board.last_seen_unix ? now - board.last_seen_unix : 0;
}

void sort_most_recent_first(std::vector<KnownBoard>& boards) {
  std::sort(boards.begin(), boards.end(),
            [](const KnownBoard& a, const KnownBoard& b) { return a.last_seen_unix > b.last_seen_unix; });
}

}  // namespace

void prune_map(KnownBoardsMap& map, std::uint64_t now) {
  std::erase_if(map, [&](const auto& kv) { return age_of(kv.second, now) > kKnownBoardMaxAgeSecs; });
  if (map.size() <= kKnownBoardsMaxCount) return;
  // Usually one record too many (a board seen for the first time): only the oldest
  // few are found and removed, the others stay where they are.
  std::vector<KnownBoardsMap::iterator> all;
  all.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) all.push_back(it);
  const std::size_t excess = map.size() - kKnownBoardsMaxCount;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(excess - 1), all.end(),
                   [](const auto& a, const auto& b) { return a->second.last_seen_unix < b->second.last_seen_unix; });
  for (std::size_t i = 0; i < excess; ++i) map.erase(all[i]);
}

void KnownBoardsStore::Shared::write_file() {
  std::optional<std::filesystem::path> target;
  {
    std::lock_guard lock(path_mutex);
    target = path;
  }
  if (!target) return;
  std::vector<KnownBoard> boards;
  {
    std::lock_guard lock(map_mutex);
    boards.reserve(map.size());
    for (const auto& [ip, board] : map) boards.push_back(board);
  }
  sort_most_recent_first(boards);
  auto written = write_file_atomically(*target, render_known_boards_file(boards));
  if (!written) {
    std::cerr << "Known boards: failed to write " << target->string() << ": " << written.error() << '\n';
  }
}

KnownBoardsStore::KnownBoardsStore(WallClock clock) : shared_(std::make_shared<Shared>()) {
  shared_->clock = std::move(clock);
}

std::optional<std::filesystem::path> KnownBoardsStore::path() const {
  std::lock_guard lock(shared_->path_mutex);
  return shared_->path;
}

void KnownBoardsStore::init_from_app(const AppHandle& app) const {
  auto dir = app.app_data_dir();
  if (!dir) {
    std::cerr << "Known boards: could not resolve app data dir: " << dir.error() << '\n';
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  std::filesystem::path path = *dir / kKnownBoardsFileName;
  remove_abandoned_temp_files(path);

  KnownBoardsMap loaded;
  // A regular file of bounded size only: a FIFO or a device at the path would block
  // start-up, and a huge file would cost its size in memory.
  if (auto text = read_file_within(path, kKnownBoardsFileLimit)) {
    if (auto file = parse_known_boards_file(*text)) {
      std::uint64_t now = shared_->clock();
      for (auto& board : file->boards) {
        // An edited or planted file could point the app at this computer.
        if (!is_contactable_address(board.ip) || age_of(board, now) > kKnownBoardMaxAgeSecs) continue;
        std::string ip = board.ip;
        loaded.insert_or_assign(std::move(ip), std::move(board));  // a later element wins
      }
      prune_map(loaded, now);
    }
  }

  // Boards remembered before the file was read (a board added by address right at
  // start-up) are kept, and written once the path is known.
  bool remembered_before = false;
  {
    std::lock_guard lock(shared_->map_mutex);
    for (auto& [ip, board] : shared_->map) {
      auto it = loaded.find(ip);
      if (it == loaded.end() || it->second.last_seen_unix <= board.last_seen_unix) loaded.insert_or_assign(ip, board);
      remembered_before = true;
    }
    if (remembered_before) prune_map(loaded, shared_->clock());
    shared_->map = std::move(loaded);
  }
  {
    std::lock_guard lock(shared_->path_mutex);
    shared_->path = std::move(path);
  }
  if (remembered_before) persist();
}

void KnownBoardsStore::remember(std::string_view ip, std::string_view hostname) const {
  if (ip.empty()) return;
  std::uint64_t now = shared_->clock();
  {
    std::lock_guard lock(shared_->map_mutex);
    shared_->map.insert_or_assign(std::string(ip), KnownBoard{std::string(ip), std::string(hostname), now});
    prune_map(shared_->map, now);
  }
  persist();
}

void KnownBoardsStore::remember_many(const std::vector<std::pair<std::string, std::string>>& boards) const {
  if (boards.empty()) return;
  std::uint64_t now = shared_->clock();
  {
    std::lock_guard lock(shared_->map_mutex);
    for (const auto& [ip, hostname] : boards) {
      if (ip.empty()) continue;
      shared_->map.insert_or_assign(ip, KnownBoard{ip, hostname, now});
    }
    prune_map(shared_->map, now);
  }
  persist();
}

std::vector<KnownBoard> KnownBoardsStore::list() const {
  std::vector<KnownBoard> boards;
  {
    std::lock_guard lock(shared_->map_mutex);
    boards.reserve(shared_->map.size());
    for (const auto& [ip, board] : shared_->map) boards.push_back(board);
  }
  sort_most_recent_first(boards);
  return boards;
}

void KnownBoardsStore::persist() const {
  if (!path()) return;
  shared_->writer->request();
}

void KnownBoardsStore::flush() const { shared_->writer->wait_written(); }

}  // namespace dovra
