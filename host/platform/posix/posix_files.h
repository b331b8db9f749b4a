#pragma once

// File helpers shared by the Linux backends.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace korvel::host::platform::posix {

// Creates every missing folder on the way to `path` with mode 0700.
[[nodiscard]] bool makeFolders(const std::filesystem::path& path);

// Creates `path` with mode 0700 when missing, then accepts it only when it is
// a real folder (not a link) owned by this user with exactly mode 0700, so that
// nobody else can place or replace files in it.
[[nodiscard]] bool ensurePrivateFolder(const std::filesystem::path& path);

// The stored form of a record key: the record names below a group ("Alarms\<id>",
// "Receipts\<id>") in upper case, so that an id sent in either case finds the
// same record, as registry key names do on Windows.
[[nodiscard]] std::string canonicalRecordKey(std::string_view key);

// Writes `bytes` to a new 0600 file in `folder` and flushes it (unless
// `flush` is false: a later synchronisation of the file system does it); the
// caller then renames or links it into place. Returns the file's path, empty
// on failure.
[[nodiscard]] std::filesystem::path writeTemporaryFile(const std::filesystem::path& folder,
                                                       std::span<const std::uint8_t> bytes,
                                                       bool flush = true);

}  // namespace korvel::host::platform::posix
