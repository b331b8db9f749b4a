#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "korvel/host/host_error.h"
#include "korvel/host/native_store.h"
#include "korvel/host/platform/posix_backends.h"
#include "posix_files.h"

namespace korvel::host::platform {

namespace {
constexpr const char* kUnavailable = "Native reminder storage is unavailable";
constexpr const char* kInvalidCache = "Invalid native reminder cache";
constexpr const char* kDataFile = "Data";

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

FileRecordStorage::FileRecordStorage(std::filesystem::path root) : root_(std::move(root)) {}

FileRecordStorage::~FileRecordStorage() {
  try {
    sync();
  } catch (const HostError&) {
    // The records are whole; only their durability was late.
  }
}

std::filesystem::path FileRecordStorage::folderOf(std::string_view givenKey) const {
  // Record keys name folders below the root, "\" separating a group from its
  // records; no part may lead anywhere else.
  if (root_.empty() || givenKey.empty()) throw HostError(kUnavailable);
  const std::string canonical = posix::canonicalRecordKey(givenKey);
  const std::string_view key = canonical;
  std::filesystem::path folder = root_;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = key.find('\\', start);
    const std::string_view part =
        key.substr(start, end == std::string_view::npos ? key.npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.front() == '.' ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      throw HostError(kUnavailable);
    }
    folder /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return folder;
}

std::optional<channel::Bytes> FileRecordStorage::read(std::string_view key) {
  const auto path = folderOf(key) / kDataFile;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP) throw HostError(kInvalidCache);
    throw HostError(kUnavailable);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw HostError(kUnavailable);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxSealedRecordBytes) {
    throw HostError(kInvalidCache);
  }
  channel::Bytes data(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t got = ::read(file.get(), data.data() + done, data.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw HostError(kUnavailable);
    done += static_cast<std::size_t>(got);
  }
  return data;
}

void FileRecordStorage::write(std::string_view key, const channel::Bytes& sealed) {
  const auto folder = folderOf(key);
  // Record folders outlive their writes: the chain of folders is only made
  // when the record's own folder is missing.
  struct stat info {};
  const bool present = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (!present && !posix::makeFolders(folder)) throw HostError(kUnavailable);
  // Deferred or not, the blob is whole in its temporary file before rename()
  // replaces "Data" in one step: readers, and the store after a crash, see
  // the old or the new blob.
  const auto temporary = posix::writeTemporaryFile(folder, sealed, !deferred_);
  if (temporary.empty()) throw HostError(kUnavailable);
  if (::rename(temporary.c_str(), (folder / kDataFile).c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw HostError(kUnavailable);
  }
  changed();
}

void FileRecordStorage::remove(std::string_view key) {
  std::error_code error;
  std::filesystem::remove_all(folderOf(key), error);
  if (error) throw HostError(kUnavailable);
  changed();
}

void FileRecordStorage::deferDurability() { deferred_ = true; }

void FileRecordStorage::changed() {
  if (!deferred_) return;
  if (++waiting_ >= kMaxDeferredChanges) sync();
}

void FileRecordStorage::sync() {
  if (waiting_ == 0) return;
  // One syncfs() writes the data of every record file and the renames in
  // their folders together, where an fsync() per record file cost a journal
  // commit each.
  FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || ::syncfs(root.get()) != 0) throw HostError(kUnavailable);
  waiting_ = 0;
}

std::vector<std::string> FileRecordStorage::list(std::string_view group) {
  const auto folder = folderOf(group);
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    if (errno == ENOENT) return {};
    throw HostError(kUnavailable);
  }
  std::vector<std::string> names;
  errno = 0;
  bool failed = false;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    // The entry's type usually comes with the listing; only file systems
    // that leave it unknown cost a look at each entry.
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isFolder = ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(info.st_mode);
    }
    if (isFolder) names.push_back(name);
    errno = 0;
  }
  failed = errno != 0;
  ::closedir(directory);
  if (failed) throw HostError(kUnavailable);
  // Enumeration order of a folder is arbitrary; callers get a stable one.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvel::host::platform
