#include "registry/known_boards.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "record/board.hpp"
#include "runtime/data_file.hpp"

namespace dovra {
namespace {
// The shortest time between two writes of the file.
constexpr std::chrono::milliseconds kWriteInterval{1000};
// 50 entries take a few kilobytes; a file near this size is no file of ours.
constexpr std::size_t kKnownBoardsFileLimit = 1024 * 1024;
}  // namespace

struct KnownBoardsStore::Shared : std::enable_shared_from_this<Shared> {
  // The two locks are never held together.
  std::mutex map_mutex;
  KnownBoardsMap map;
  std::mutex path_mutex;
  std::optional<std::filesystem::path> path;
  KnownBoardsStore::WallClock clock;

  // The writer. Changes are counted; a write covers every change counted before it
  // read the records. Taken after (never while holding) the two locks above.
  std::mutex write_mutex;
  std::condition_variable write_wanted;
  std::condition_variable write_finished;
  std::uint64_t changes = 0;
  std::uint64_t written = 0;
  int flushes_waiting = 0;
  bool stopping = false;
  std::thread writer;  // started with the first change to write

  ~Shared();
  void request_write();
  void wait_written();
  void run_writer();
  void write_file();
};

namespace {

// Every store that has started its writer, so that the shells can wait for all of
// them before the process ends.
struct WriterRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<KnownBoardsStore::Shared>> stores;
};

WriterRegistry& writer_registry() {
  static auto* registry = new WriterRegistry;  // never destroyed: used up to the very end
  return *registry;
}

}  // namespace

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

KnownBoardsStore::Shared::~Shared() {
  {
    std::lock_guard lock(write_mutex);
    stopping = true;
  }
  write_wanted.notify_one();
  // The writer holds no reference to the store, so this never runs on it.
  if (writer.joinable()) writer.join();
}

void KnownBoardsStore::Shared::request_write() {
  bool was_idle = false;
  {
    std::lock_guard lock(write_mutex);
    was_idle = written == changes;
    ++changes;
    if (!writer.joinable()) {
      writer = std::thread([this] { run_writer(); });
      auto& registry = writer_registry();
      std::lock_guard listed(registry.mutex);
      std::erase_if(registry.stores, [](const auto& store) { return store.expired(); });
      registry.stores.push_back(weak_from_this());
    }
  }
  // A writer with changes pending will see this one too; only an idle one needs waking.
  if (was_idle) write_wanted.notify_one();
}

void KnownBoardsStore::Shared::wait_written() {
  std::unique_lock lock(write_mutex);
  const std::uint64_t target = changes;
  if (written >= target) return;
  ++flushes_waiting;
  write_wanted.notify_one();  // a writer gathering changes writes now
  write_finished.wait(lock, [&] { return written >= target; });
  --flushes_waiting;
}

void KnownBoardsStore::Shared::run_writer() {
  pthread_setname_np(pthread_self(), "known-boards");
  std::unique_lock lock(write_mutex);
  std::optional<std::chrono::steady_clock::time_point> last_write;
  for (;;) {
    write_wanted.wait(lock, [&] { return stopping || written < changes; });
    if (written == changes) return;  // stopping, and everything is written
    // Changes that come within kWriteInterval of the last write are written together
    // at its end: with many boards answering, every answer is a change.
    if (last_write) {
      write_wanted.wait_until(lock, *last_write + kWriteInterval, [&] { return stopping || flushes_waiting > 0; });
    }
    const std::uint64_t covered = changes;
    lock.unlock();
    write_file();
    lock.lock();
    last_write = std::chrono::steady_clock::now();
    written = covered;
    write_finished.notify_all();
  }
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
  shared_->request_write();
}

void KnownBoardsStore::flush() const { shared_->wait_written(); }

void flush_known_boards_stores() {
  std::vector<std::shared_ptr<KnownBoardsStore::Shared>> stores;
  {
    auto& registry = writer_registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& weak : registry.stores) {
      if (auto store = weak.lock()) stores.push_back(std::move(store));
    }
  }
  for (const auto& store : stores) store->wait_written();
}

}  // namespace dovra
