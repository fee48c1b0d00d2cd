#include "app/board_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "registry/registry.hpp"

namespace dovra {

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  if (text == "csv") return ExportFormat::csv;
  if (text == "json") return ExportFormat::json;
  return std::nullopt;
}

std::string export_file_name(ExportFormat format) {
  return format == ExportFormat::csv ? "quorvane-boards.csv" : "quorvane-boards.json";
}

std::string csv_cell(std::string_view raw) {
  std::string text = repair_utf8(raw);
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(0, 1, '\'');
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string boards_csv(const std::vector<Board>& boards) {
  std::string out = "Board Name,Board Type,Firmware,Board IP,Board ID,Up Time,Update\r\n";
  for (const Board& b : boards) {
    for (const std::string* field : {&b.hostname, &b.board_type, &b.firmware_version, &b.ip, &b.id}) {
      out += csv_cell(*field);
      out += ',';
    }
    out += csv_cell(b.uptime.value_or(""));
    out += ',';
    out += csv_cell(b.update_label);
    out += "\r\n";
  }
  return out;
}

std::string boards_export_json(const std::vector<Board>& boards) {
  return boards_json(boards).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string export_text(ExportFormat format, const std::vector<Board>& boards) {
  return format == ExportFormat::csv ? boards_csv(boards) : boards_export_json(boards);
}

std::vector<Board> boards_with_ids(const std::vector<Board>& all, const std::vector<std::string>& ids) {
  std::unordered_map<std::string_view, const Board*> by_id;
  for (const Board& b : all) by_id.emplace(b.id, &b);
  std::vector<Board> out;
  for (const std::string& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    out.push_back(*it->second);
    by_id.erase(it);  // each board once
  }
  return out;
}

std::expected<void, std::string> write_export_file(const std::filesystem::path& path, std::string_view text) {
  auto failed = [&](int err) {
    return std::unexpected("Could not write " + path.string() + ": " + std::strerror(err));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace dovra
