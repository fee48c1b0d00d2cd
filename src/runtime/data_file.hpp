#pragma once
// The program's own data files (remembered boards, settings): written whole and
// renamed into place, read with a size limit.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// Writes a complete new file beside the old one and renames it into place, so a
// crash mid-write never leaves a damaged file: readers see the old or the new one.
// The error is the system's description.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// A writer killed between writing its temporary file and renaming it leaves that
// file behind: removes those of `path` whose writer is gone. Files of writers that
// are still running are left alone.
void remove_abandoned_temp_files(const std::filesystem::path& path);

// The file's content; nothing when it is missing, unreadable, not a regular file or
// longer than `max_bytes`.
std::optional<std::string> read_file_within(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace dovra
