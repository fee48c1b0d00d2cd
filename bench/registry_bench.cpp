// Prints what the board registry and the known-boards store cost at the sizes they
// meet: tens of boards in the map, at most 50 remembered boards, one file write per change.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "registry/known_boards.hpp"
#include "registry/registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// An AppHandle whose data directory is the path it was built with and whose emit, open_url and
// write_clipboard do nothing and succeed, so the known-boards store writes its file into the
// benchmark's temporary directory.
class TempApp : public dovra::AppHandle {
public:
  explicit TempApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view, const dovra::Json&) override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return dir_; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::expected<void, std::string> write_clipboard(const std::string&) override { return {}; }

private:
  std::filesystem::path dir_;
};

// The mean time of one call in microseconds. The clock is read once around the whole loop, so the
// loop's own cost is included. Each call gets its index so that a body can vary its input.
template <typename F>
double micros_per_call(int calls, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

}  // namespace

int main() {
  using namespace dovra;
  // Each size gets a fresh map. `(i * 7919) % size` gives each board a distinct host name, in an
  // order unlike the ids. For size 10, board1 is Board-9 and board2 is Board-8.
  for (int size : {10, 50, 250}) {
    auto boards = new_board_map();
    for (int i = 0; i < size; ++i) {
      Board b;
      b.id = "board" + std::to_string(i);
      b.ip = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
      b.hostname = "Board-" + std::to_string((i * 7919) % size);
      // This fill takes no lock. The timed upserts below take boards->mutex, so their figure
      // includes locking.
      upsert_board(boards->entries, b);
    }
    double list = micros_per_call(200, [&](int) { (void)boards_json(get_boards(boards)); });
    // The ids cycle over boards already in the map, so every timed call meets an id that is
    // present, and the map keeps `size` entries.
    double upsert = micros_per_call(2000, [&](int i) {
      Board b;
      b.id = "board" + std::to_string(i % size);
      b.ip = "198.51.100." + std::to_string(i % 250);
      std::lock_guard lock(boards->mutex);
      upsert_board(boards->entries, b);
    });
    std::printf("boards=%d  get_boards+json: %.1f us  upsert_board: %.2f us\n", size, list, upsert);
  }

  char tmpl[] = "/tmp/dovra-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  TempApp app(dir);
  KnownBoardsStore store;
  store.init_from_app(app);
  // `i % 60` gives 60 distinct addresses over 200 calls, so each address is remembered three or
  // four times.
  double remember = micros_per_call(200, [&](int i) { store.remember("198.51.100." + std::to_string(i % 60), "board"); });
  // The file size is read after the last write, so it shows the store as the final call left it.
  std::printf("known boards: remember (50 records, atomic write + fsync): %.0f us, file %ju bytes\n", remember,
              static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "known_boards.json")));
  std::filesystem::remove_all(dir);
  return 0;
}
