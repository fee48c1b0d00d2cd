/*
 * Runs dispatch_command against a recording app and a shared state built from a fresh board map,
 * probe channel and rescan signal. Some commands answer before dispatch_command returns and others
 * answer later on a worker, so the harness waits on a future that works for both. The tests cover
 * exact argument errors, the board list, rescans, desktop notifications, opening URLs, exports
 * through a save dialog, inventory notes, and settings kept in the data folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "app/commands.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Members are initialised in declaration order. The probe channel and the rescan signal, which
// share one wake signal, therefore exist before state is built from them. The test keeps the probe
// receiver so it can see what a command posted.
struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>(io.get_executor());
  std::pair<ProbeHandle, ProbeReceiver> channel = new_probe_handle(wake);
  std::shared_ptr<RescanSignal> rescan = std::make_shared<RescanSignal>(wake);
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  SharedState state{new_board_map(), channel.first, RescanHandle(rescan)};

  // Dispatches and waits for the answer, however it arrives.
  CommandResult call(std::string_view name, Json args = Json::object()) {
    // The promise is shared so the callback can outlive this call. Without an answer within 15 s
    // the result is the error "no answer", which matches no expected value, so a hung command
    // fails its test instead of blocking it.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    dispatch_command(app, state, name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); });
    if (answer.wait_for(15s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return answer.get();
  }
};

// copy_to_clipboard calls back before dispatch_command returns, so a plain local flag is enough to
// see the answer.
TEST(Commands, ImmediateCommandsAnswerBeforeReturning) {
  Harness h;
  bool answered = false;
  dispatch_command(h.app, h.state, "copy_to_clipboard", {{"text", "198.51.100.10"}}, [&](CommandResult r) {
    answered = true;
    EXPECT_EQ(r, CommandResult(Json(nullptr)));
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(h.app->clipboard_, "198.51.100.10");
}

// The list is answered from the rows the map keeps written, on a worker: it must stay
// the array the page always got, sorted by lower-cased name, and follow every change.
TEST(Commands, ListBoardsAnswersTheSortedListOfTheMap) {
  Harness h;
  auto listed = h.call("list_boards");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->text(), "[]");

  struct Row {
    const char* id;
    const char* ip;
    const char* hostname;
  };
  // The hostnames are chosen to test the sort. A leading quote sorts first, "Rack-a" comes before
  // "rack-B" once lower-cased, and the lower-cased É bytes sort after "zulu", putting that row
  // last.
  constexpr Row kRows[] = {
      {.id = "a1", .ip = "198.51.100.11", .hostname = "rack-B"},
      {.id = "a2", .ip = "198.51.100.12", .hostname = "Rack-a"},
      {.id = "a3", .ip = "198.51.100.13", .hostname = "\xC3\x89TAGE-1"},  // "ÉTAGE-1": lowered past "z"
      {.id = "a4", .ip = "198.51.100.14", .hostname = "zulu"},
      {.id = "a5", .ip = "198.51.100.15", .hostname = "\"quoted\"\tname"},
  };
  for (const Row& row : kRows) {
    Board b;
    b.id = row.id;
    b.ip = row.ip;
    b.hostname = row.hostname;
    upsert_board(h.state.boards->entries, b);
  }
  // Each list answer must equal the array built straight from the map, both as parsed JSON and as
  // exact text.
  const auto expect_old_form = [&](const char* when) {
    const Json old_form = boards_json(get_boards(h.state.boards));
    auto answer = h.call("list_boards");
    ASSERT_TRUE(answer) << when;
    EXPECT_EQ(answer->json(), old_form) << when;
    EXPECT_EQ(answer->text(), dump_json(old_form)) << when;
  };
  expect_old_form("first list");
  const Json first = h.call("list_boards")->json();
  ASSERT_EQ(first.size(), std::size(kRows));
  EXPECT_EQ(first[0]["hostname"], "\"quoted\"\tname");
  EXPECT_EQ(first[4]["hostname"], "\xC3\x89TAGE-1");

  // A board that changes after a list was answered shows its change in the next one.
  {
    // The map is locked for the edit because the list is answered on a worker that reads the same
    // entries.
    std::lock_guard lock(h.state.boards->mutex);
    Board& b = find_board_at(h.state.boards->entries, "198.51.100.14")->second.board;
    b.hostname = "aardvark";
    b.update_progress = UpdateProgress{.progress = 40, .total = 100};
  }
  expect_old_form("after a change");
  // Renaming "zulu" to "aardvark" moves it to second place, right after the quoted name.
  EXPECT_EQ(h.call("list_boards")->json()[1]["hostname"], "aardvark");
}

TEST(Commands, RescanPostsAProbeAndWakesDiscovery) {
  Harness h;
  EXPECT_EQ(h.call("rescan_network"), CommandResult(Json(nullptr)));
  // The command answers null, leaves exactly one probe on the channel and raises the rescan flag.
  EXPECT_TRUE(h.channel.second.try_take());
  EXPECT_TRUE(h.rescan->take());
}

TEST(Commands, RescanAfterDiscoveryStoppedStillAnswersAndSignals) {
  // Destroying the receiver closes the channel, so posting the probe fails.
  Harness h;
  { auto gone = std::move(h.channel.second); }
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.call("rescan_network"), CommandResult(Json(nullptr)));
  // The failed probe is only logged to standard error. The command still answers null and the
  // rescan flag is still raised.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Rescan probe request failed: discovery not running: channel closed\n");
  EXPECT_TRUE(h.rescan->take());
}

TEST(Commands, ShellErrorsForArgumentsAndNames) {
  Harness h;
  struct Case { const char* name; Json args; const char* error; };
  // Command names are matched exactly, and arguments must be an object. at_once must be a whole
  // number from 1 to 32, so 1.5 and "4" fail just as 33 does. For max_failures, ips are trimmed
  // and blanks and repeats dropped first, so four entries count as two boards and 3 is refused.
  // With no such board in the map, the update commands end in "No updates started".
  const Case cases[] = {
      {"nope", Json::object(), "Unknown command: nope"},
      {"List_boards", Json::object(), "Unknown command: List_boards"},
      {"open_board_url", Json::object(), "Missing argument `ip` for command `open_board_url`"},
      {"open_board_url", {{"ip", 5}}, "Argument `ip` of command `open_board_url` must be a string"},
      {"copy_to_clipboard", {{"txt", "x"}}, "Missing argument `text` for command `copy_to_clipboard`"},
      {"start_all_updates", {{"ips", {"a", 1}}}, "Argument `ips` of command `start_all_updates` must be an array of strings"},
      {"list_boards", Json::array(), "Arguments of command `list_boards` must be an object"},
      {"start_updates_in_turn", Json::object(), "Missing argument `ips` for command `start_updates_in_turn`"},
      {"start_updates_in_turn", {{"ips", "198.51.100.10"}},
       "Argument `ips` of command `start_updates_in_turn` must be an array of strings"},
      {"start_updates_in_turn", {{"ips", {"198.51.100.10"}}}, "No updates started"},
      {"set_table_sort", {{"descending", false}}, "Missing argument `column` for command `set_table_sort`"},
      {"set_table_sort", {{"column", "ip"}}, "Missing argument `descending` for command `set_table_sort`"},
      {"set_table_sort", {{"column", 2}, {"descending", false}},
       "Argument `column` of command `set_table_sort` must be a string or null"},
      {"set_table_sort", {{"column", "ip"}, {"descending", "yes"}},
       "Argument `descending` of command `set_table_sort` must be true or false"},
      {"set_table_sort", {{"column", "speed"}, {"descending", false}}, "Unknown table column: speed"},
      {"set_board_notes", {{"label", "x"}}, "Missing argument `id` for command `set_board_notes`"},
      {"set_board_notes", {{"id", "a"}, {"label", 7}}, "Argument `label` of command `set_board_notes` must be a string"},
      {"set_board_notes", {{"id", "a"}, {"tags", "rack"}},
       "Argument `tags` of command `set_board_notes` must be an array of strings"},
      {"set_board_notes", {{"id", "a"}, {"label", "x"}}, "No board with id a"},
      {"forget_board", {{"id", "a"}}, "No board with id a"},
      {"set_alert_settings", {{"missing", true}, {"back", true}, {"new_board", "no"}, {"labelled_only", true}},
       "Argument `new_board` of command `set_alert_settings` must be true or false"},
      {"start_update_rollout", {{"ips", {"198.51.100.10"}}, {"max_failures", 1}},
       "Missing argument `at_once` for command `start_update_rollout`"},
      {"start_update_rollout", {{"ips", {"198.51.100.10"}}, {"at_once", 33}, {"max_failures", 1}},
       "Argument `at_once` of command `start_update_rollout` must be a whole number from 1 to 32"},
      {"start_update_rollout", {{"ips", {"198.51.100.10"}}, {"at_once", 1.5}, {"max_failures", 1}},
       "Argument `at_once` of command `start_update_rollout` must be a whole number from 1 to 32"},
      {"start_update_rollout", {{"ips", {"198.51.100.10"}}, {"at_once", "4"}, {"max_failures", 1}},
       "Argument `at_once` of command `start_update_rollout` must be a whole number from 1 to 32"},
      // Two boards named, a repeat and a blank left out.
      {"start_update_rollout",
       {{"ips", {"198.51.100.10", " 198.51.100.10", "", "198.51.100.11"}}, {"at_once", 2}, {"max_failures", 3}},
       "Argument `max_failures` of command `start_update_rollout` must be a whole number from 1 to the number of boards"},
      {"start_update_rollout", {{"ips", {"198.51.100.10"}}, {"at_once", 2}, {"max_failures", 0}},
       "Argument `max_failures` of command `start_update_rollout` must be a whole number from 1 to the number of boards"},
      {"start_update_rollout", {{"ips", {"198.51.100.10"}}, {"at_once", 2}, {"max_failures", 1}, {"require_data", 1}},
       "Argument `require_data` of command `start_update_rollout` must be true or false"},
      {"start_update_rollout", {{"ips", {"198.51.100.10"}}, {"at_once", 2}, {"max_failures", 1}},
       "No updates started"},
      {"cancel_update_rollout", Json::object(), "No rollout running"},
      {"get_update_history", {{"limit", 1001}},
       "Argument `limit` of command `get_update_history` must be a whole number from 1 to 1000"},
      {"get_update_history", {{"id", 5}}, "Argument `id` of command `get_update_history` must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.name, c.args), CommandResult(std::unexpected(std::string(c.error)))) << c.name;
  // None of the refused calls reached the opener.
  EXPECT_TRUE(h.app->opened_.empty());
}

TEST(Commands, DesktopNotificationsTakeOneBoundedLine) {
  Harness h;
  const std::string summary = "2 updated \u00b7 stopped at 198.51.100.7: did not come back \u00b7 3 not started";
  std::string wide;  // 500 characters in 1,000 bytes: the bound counts characters
  for (int i = 0; i < 500; ++i) wide += "\u00e9";
  // Texts up to 500 characters pass; the count is by character, not by byte. Each text reaches the
  // app unchanged.
  for (const std::string& text : {summary, std::string(500, 'x'), wide}) {
    EXPECT_EQ(h.call("notify_desktop", {{"text", text}}), CommandResult(Json(nullptr))) << text;
  }
  EXPECT_EQ(h.app->notifications_, (std::vector<std::string>{summary, std::string(500, 'x'), wide}));

  struct Case { Json args; const char* error; };
  const char* control = "Notification text must not hold control characters";
  // Refused texts are empty ones, those over 500 characters, and any with a control character.
  // This includes tab, NUL, ESC, DEL and the C1 next-line U+0085.
  const Case refused[] = {
      {{{"text", ""}}, "No notification text"},
      {{{"text", std::string(501, 'x')}}, "Notification text is longer than 500 characters"},
      {{{"text", wide + "\u00e9"}}, "Notification text is longer than 500 characters"},
      {{{"text", "3 updated\n1 did not come back"}}, control},
      {{{"text", "tab\there"}}, control},
      {{{"text", std::string("nul\0here", 8)}}, control},
      {{{"text", "\x1b[31mred"}}, control},
      {{{"text", "del\x7f"}}, control},
      {{{"text", "next line\u0085"}}, control},
      {{{"txt", "x"}}, "Missing argument `text` for command `notify_desktop`"},
      {{{"text", 3}}, "Argument `text` of command `notify_desktop` must be a string"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(h.call("notify_desktop", c.args), CommandResult(std::unexpected(std::string(c.error)))) << c.args.dump();
  }
  EXPECT_EQ(h.app->notifications_.size(), 3u);  // nothing refused reached the shell
}

TEST(Commands, OpeningRunsAsATaskThroughTheOpener) {
  Harness h;
  EXPECT_EQ(h.call("open_board_url", {{"ip", "  198.51.100.20 "}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(h.call("open_external_url", {{"url", "https://quorvane.com"}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(h.app->opened_, (std::vector<std::string>{"http://198.51.100.20/", "https://quorvane.com"}));
  EXPECT_EQ(h.call("open_board_url", {{"ip", "   "}}), CommandResult(std::unexpected(std::string("No IP address"))));
  EXPECT_EQ(h.call("open_external_url", {{"url", ""}}), CommandResult(std::unexpected(std::string("No URL"))));
}

TEST(Commands, ExportWritesTheRowsShownWhereTheUserChose) {
  Harness h;
  Board first, second;
  first.id = "020000000001";
  first.hostname = "alpha";
  first.ip = "198.51.100.10";
  second.id = "mdns-198.51.100.11";
  second.hostname = "=bravo";
  second.ip = "198.51.100.11";
  upsert_board(h.state.boards->entries, first);
  upsert_board(h.state.boards->entries, second);

  // set_board_notes refuses ids the inventory does not hold, so the board is synced into it first.
  h.state.inventory.sync({SeenBoard{.id = "020000000001", .ip = "198.51.100.10"}});
  ASSERT_TRUE(h.call("set_board_notes", {{"id", "020000000001"}, {"label", "=desk"}, {"tags", {"rack-1", "a"}}}));

  const auto file = std::filesystem::temp_directory_path() / ("dovra-commands-" + std::to_string(::getpid()) + ".csv");
  h.app->save_answer_ = std::optional<std::filesystem::path>(file);
  const Json ids = {"mdns-198.51.100.11", "020000000001"};
  // Rows come in the order of the ids given, not the map's order, and the answer is the path the
  // user chose.
  EXPECT_EQ(h.call("export_boards", {{"format", "csv"}, {"ids", ids}}), CommandResult(Json(file.string())));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Both the hostname "=bravo" and the user's label "=desk" get the apostrophe guard.
  EXPECT_EQ(text.str(),
            "Board Name,Board Type,Firmware,Board IP,Board ID,Up Time,Update,Label,Tags,Note\r\n"
            "'=bravo,,,198.51.100.11,mdns-198.51.100.11,,,,,\r\n"
            "alpha,,,198.51.100.10,020000000001,,,'=desk,rack-1 a,\r\n");
  std::filesystem::remove(file);

  // A cancelled dialog answers null and writes nothing. A dialog error is passed through as the
  // command's own error. Each dialog that opens records the file name suggested for its format.
  h.app->save_answer_ = std::optional<std::filesystem::path>();  // the user cancelled
  EXPECT_EQ(h.call("export_boards", {{"format", "json"}, {"ids", ids}}), CommandResult(Json(nullptr)));
  EXPECT_FALSE(std::filesystem::exists(file));
  h.app->save_answer_ = std::unexpected(std::string("the save dialog is not available: no display"));
  EXPECT_EQ(h.call("export_boards", {{"format", "json"}, {"ids", ids}}),
            CommandResult(std::unexpected(std::string("the save dialog is not available: no display"))));
  EXPECT_EQ(h.app->suggested_names_,
            (std::vector<std::string>{"quorvane-boards.csv", "quorvane-boards.json", "quorvane-boards.json"}));

  // Nothing to write: the dialog does not open.
  struct Case { Json args; const char* error; };
  // These are refused before any dialog opens, so the count of suggested names stays at three.
  const Case refused[] = {
      {{{"format", "xml"}, {"ids", ids}}, "Unknown export format: xml"},
      {{{"format", "csv"}, {"ids", Json::array({"gone"})}}, "No boards to export"},
      {{{"format", "csv"}}, "Missing argument `ids` for command `export_boards`"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(h.call("export_boards", c.args), CommandResult(std::unexpected(std::string(c.error)))) << c.args.dump();
  }
  EXPECT_EQ(h.app->suggested_names_.size(), 3u);
}

TEST(Commands, NotesChangeTheInventoryAndSaySo) {
  Harness h;
  h.state.inventory.sync({SeenBoard{.id = "020000000001", .ip = "198.51.100.10", .hostname = "alpha"}});
  // The label is trimmed and a null note is accepted. The answer is the board's inventory view,
  // and exactly one inventory-changed event carries that same view.
  auto set = h.call("set_board_notes", {{"id", "020000000001"}, {"label", " rack-1 "}, {"note", nullptr}});
  ASSERT_TRUE(set);
  const Json view = set->json();
  EXPECT_EQ(view["label"], "rack-1");
  EXPECT_EQ(view["listed"], true);
  auto changed = h.app->events_named("inventory-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["entries"][0], view);
  EXPECT_EQ(h.call("get_inventory"), CommandResult(Json::array({view})));

  h.app->clear_events();
  // Forgetting sends one event naming the removed id. Because the board is still listed, it keeps
  // an entry, but without its label.
  EXPECT_EQ(h.call("forget_board", {{"id", "020000000001"}}), CommandResult(Json(nullptr)));
  changed = h.app->events_named("inventory-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["removed"], Json::array({"020000000001"}));
  // The board is listed: it keeps an entry, without the label.
  EXPECT_EQ(changed[0].payload["entries"][0]["label"], "");
}

TEST(Commands, AlertSettingsAreKeptInTheDataFolder) {
  Harness h;
  const auto dir = std::filesystem::temp_directory_path() / ("dovra-commands-alerts-" + std::to_string(::getpid()));
  // A folder left from an earlier run would change what is read back, so it is removed first.
  std::filesystem::remove_all(dir);
  // h.app is replaced after the harness is built. call() reads h.app each time, so later commands
  // use this app and its data folder.
  h.app = std::make_shared<test::RecordingApp>(dir);
  const Json defaults = {{"missing", true}, {"back", true}, {"new_board", false}, {"labelled_only", true}};
  EXPECT_EQ(h.call("get_alert_settings"), CommandResult(defaults));
  const Json all = {{"missing", true}, {"back", false}, {"new_board", true}, {"labelled_only", false}};
  EXPECT_EQ(h.call("set_alert_settings", all), CommandResult(all));
  EXPECT_EQ(h.call("get_alert_settings"), CommandResult(all));
  // The saved settings are read straight back from settings.json in the data folder.
  EXPECT_EQ(read_alert_settings(dir / "settings.json"), (AlertSettings{true, false, true, false}));
  std::filesystem::remove_all(dir);
}

TEST(Commands, TableSortIsKeptInTheDataFolder) {
  Harness h;
  const auto dir = std::filesystem::temp_directory_path() / ("dovra-commands-sort-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  h.app = std::make_shared<test::RecordingApp>(dir);
  const Json unsorted = {{"column", nullptr}, {"descending", false}};
  EXPECT_EQ(h.call("get_table_sort"), CommandResult(unsorted));
  const Json by_uptime = {{"column", "uptime"}, {"descending", true}};
  EXPECT_EQ(h.call("set_table_sort", by_uptime), CommandResult(Json(nullptr)));
  EXPECT_EQ(h.call("get_table_sort"), CommandResult(by_uptime));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "settings.json"));
  // A refused column leaves what was kept.
  EXPECT_FALSE(h.call("set_table_sort", {{"column", "id"}, {"descending", false}}));
  EXPECT_EQ(h.call("get_table_sort"), CommandResult(by_uptime));
  std::filesystem::remove_all(dir);

  // Without a data folder: the default, and nowhere to keep a new one.
  h.app = std::make_shared<test::RecordingApp>();
  EXPECT_EQ(h.call("get_table_sort"), CommandResult(unsorted));
  EXPECT_EQ(h.call("set_table_sort", by_uptime),
            CommandResult(std::unexpected(std::string("No place for settings: no data dir in this test"))));
}

}  // namespace
}  // namespace dovra
