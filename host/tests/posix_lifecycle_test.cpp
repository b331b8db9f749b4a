// The Linux single-instance guard, the main-instance socket and the autostart
// entry for real, in a private temporary folder standing in for the user's
// runtime and configuration folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/posix_instance.h"

namespace korvel::host::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Requests the server handed on, waited for with a bound.
class Received {
 public:
  void add(MainInstanceRequest request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
  }
  std::vector<MainInstanceRequest> waitFor(std::size_t count,
                                           std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MainInstanceRequest> requests_;
};

class PosixLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-life-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    folders = {root / "run", root / "run" / "korvel"};
  }
  void TearDown() override { fs::remove_all(root); }

  // Sends one raw byte on the socket and tells whether it was accepted.
  std::optional<char> rawRequest(const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folders.back() / kInstanceSocketFile).string();
    std::copy(path.begin(), path.end(), address.sun_path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    const ssize_t got = ::read(fd, &answer, 1);
    ::close(fd);
    return got == 1 ? std::optional<char>(answer) : std::nullopt;
  }

  fs::path root;
  std::vector<fs::path> folders;
  const std::string self = processExecutable(static_cast<long>(::getpid()));
};

TEST_F(PosixLifecycleTest, OnlyOneMainInstanceHoldsTheGuard) {
  PosixSingleInstance first(folders, self);
  PosixSingleInstance second(folders, self);
  EXPECT_TRUE(first.becomeMainInstance());
  EXPECT_FALSE(second.becomeMainInstance());
  EXPECT_TRUE(first.becomeMainInstance()) << "kept for the process's life";
  struct stat info {};
  ASSERT_EQ(::stat(folders.back().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // A folder others could write to is not trusted.
  ASSERT_EQ(::chmod(folders.back().c_str(), 0777), 0);
  EXPECT_THROW((void)PosixSingleInstance(folders, self).becomeMainInstance(), HostError);
}

TEST_F(PosixLifecycleTest, RequestsReachTheMainInstanceOfThisExecutableOnly) {
  PosixSingleInstance guard(folders, self);
  ASSERT_TRUE(guard.becomeMainInstance());
  // A socket file left by an instance that crashed is replaced.
  std::ofstream(folders.back() / kInstanceSocketFile) << "stale";
  Received received;
  {
    MainInstanceServer server(folders.back(), self,
                              [&](MainInstanceRequest request) { received.add(request); });
    PosixSingleInstance client(folders, self);
    const auto me = static_cast<std::int64_t>(::getpid());
    EXPECT_TRUE(client.send(me, MainInstanceRequest::Show));
    EXPECT_TRUE(client.send(me, MainInstanceRequest::Receipt));
    EXPECT_TRUE(client.send(me, MainInstanceRequest::PendingAction));
    EXPECT_EQ(received.waitFor(3),
              (std::vector{MainInstanceRequest::Show, MainInstanceRequest::Receipt,
                           MainInstanceRequest::PendingAction}));

    // A recorded process id that is not the socket's owner, or runs another
    // program (a stale record), or is no process at all.
    EXPECT_FALSE(client.send(1, MainInstanceRequest::Show));
    EXPECT_FALSE(client.send(0, MainInstanceRequest::Show));
    EXPECT_FALSE(client.send(std::int64_t{1} << 40, MainInstanceRequest::Show));
    EXPECT_FALSE(
        PosixSingleInstance(folders, "/usr/bin/other").send(me, MainInstanceRequest::Show));

    // Malformed requests get no answer, and the server serves on.
    for (const std::string& bad : {std::string(), std::string("X"), std::string("\0", 1)}) {
      EXPECT_EQ(rawRequest(bad), std::nullopt) << static_cast<int>(bad.empty() ? -1 : bad[0]);
    }
    EXPECT_EQ(rawRequest("S"), 'K');
    EXPECT_EQ(received.waitFor(4).size(), 4u);
  }
  EXPECT_FALSE(fs::exists(folders.back() / kInstanceSocketFile));
  EXPECT_FALSE(PosixSingleInstance(folders, self).send(::getpid(), MainInstanceRequest::Show));
}

TEST_F(PosixLifecycleTest, PeersOfAnotherExecutableOrUserAreRefused) {
  PosixSingleInstance guard(folders, self);
  ASSERT_TRUE(guard.becomeMainInstance());
  Received received;
  MainInstanceServer server(folders.back(), "/usr/lib/korvel/korvel",
                            [&](MainInstanceRequest request) { received.add(request); });
  // This test program is not the executable the server serves.
  EXPECT_EQ(rawRequest("S"), std::nullopt);

  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  MainInstanceServer own(root, self, [&](MainInstanceRequest request) { received.add(request); });
  // Let the kernel pass another user through, so that the server's own check decides.
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root / kInstanceSocketFile).c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    folders = {root};
    ::_exit(rawRequest("S") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "another user was answered (" << status << ")";
  EXPECT_EQ(received.waitFor(1, 300ms).size(), 0u);
}

// A deep state folder (XDG_STATE_HOME) gives a socket path longer than an
// address holds; the instance is still reachable there.
TEST_F(PosixLifecycleTest, MainInstanceIsReachableInAFolderOfAnyLength) {
  const fs::path deep = root / std::string(120, 'd') / "state" / "korvel";
  ASSERT_GT((deep / kInstanceSocketFile).string().size(), sizeof(sockaddr_un::sun_path));
  const std::vector<fs::path> deepFolders{deep};
  PosixSingleInstance guard(deepFolders, self);
  ASSERT_TRUE(guard.becomeMainInstance());
  EXPECT_FALSE(PosixSingleInstance(deepFolders, self).becomeMainInstance());
  Received received;
  {
    MainInstanceServer server(deep, self,
                              [&](MainInstanceRequest request) { received.add(request); });
    EXPECT_TRUE(fs::is_socket(deep / kInstanceSocketFile));
    EXPECT_TRUE(PosixSingleInstance(deepFolders, self).send(::getpid(), MainInstanceRequest::Show));
    EXPECT_EQ(received.waitFor(1), std::vector{MainInstanceRequest::Show});
  }
  EXPECT_FALSE(fs::exists(deep / kInstanceSocketFile));
}

// Where no private folder can be had, becoming the main instance fails with
// the reason, which the start prints before it ends.
TEST_F(PosixLifecycleTest, UnusableInstanceFolderIsRefusedWithItsReason) {
  const fs::path folder = root / "state" / "korvel";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<fs::path> folders;
    std::string reason;
  };
  const std::string owner = " must be a folder of user " + std::to_string(::geteuid());
  const Case cases[] = {
      {"no folder at all", [] {}, {}, "neither XDG_STATE_HOME nor HOME"},
      {"open to others",
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0777);
       },
       {folder},
       folder.string() + owner},
      {"a link to a private folder",
       [&] {
         fs::create_directories(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0700);
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(root / "elsewhere", folder);
       },
       {folder},
       folder.string() + owner},
      {"a file in its place",
       [&] {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       {folder},
       folder.string() + owner},
      {"parent is a file",
       [&] {
         fs::create_directories(root);
         std::ofstream(root / "state") << "x";
       },
       {folder},
       "Cannot create the folder " + (root / "state").string()},
  };
  for (const auto& test : cases) {
    fs::remove_all(root / "state");
    test.make();
    try {
      (void)PosixSingleInstance(test.folders, self).becomeMainInstance();
      ADD_FAILURE() << test.name << ": accepted";
    } catch (const HostError& error) {
      EXPECT_NE(std::string(error.what()).find(test.reason), std::string::npos)
          << test.name << ": " << error.what();
    }
  }
  if (::geteuid() != 0) return;  // a folder of another user needs root to make
  fs::remove_all(root / "state");
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_THROW((void)PosixSingleInstance({folder}, self).becomeMainInstance(), HostError);
}

TEST_F(PosixLifecycleTest, ExecutablePathIsThisProgram) {
  EXPECT_EQ(exePath(), fs::read_symlink("/proc/self/exe").string());
}

// A copy of a small program started from `path`, ended with the test.
class RunningCopy {
 public:
  explicit RunningCopy(const fs::path& path) {
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "30", nullptr);
      ::_exit(127);
    }
  }
  ~RunningCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  // Once the child runs the copy rather than this test.
  [[nodiscard]] long pid() const {
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe") ==
                                   fs::read_symlink("/proc/self/exe");
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return pid_;
  }

 private:
  pid_t pid_ = -1;
};

// After an upgrade renamed a new file over the running program, the running
// image is still the program at that path; a file that is merely named like
// the kernel's mark is not taken for a removed one.
TEST_F(PosixLifecycleTest, ProgramReplacedWhileRunningIsStillTheProgramAtItsPath) {
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "korvel";
  const fs::path marked = bin / "korvel (deleted)";
  struct Case {
    const char* name;
    fs::path started;
    std::function<void()> change;
    fs::path expected;
  };
  const auto replace = [&](const fs::path& path) {
    fs::copy_file("/bin/sleep", bin / "new", fs::copy_options::overwrite_existing);
    fs::rename(bin / "new", path);
  };
  const Case cases[] = {
      {"untouched", program, [] {}, program},
      {"replaced by rename", program, [&] { replace(program); }, program},
      {"removed", program, [&] { fs::remove(program); }, program},
      {"named with the mark", marked, [] {}, marked},
      {"named with the mark, replaced", marked, [&] { replace(marked); }, marked},
  };
  for (const auto& test : cases) {
    RunningCopy copy(test.started);
    const long pid = copy.pid();
    test.change();
    EXPECT_EQ(processExecutable(pid), test.expected.string()) << test.name;
    fs::remove(test.started);
  }
}

TEST_F(PosixLifecycleTest, ExecLineQuotesThePathAsDesktopEntriesRequire) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/korvel", R"("/usr/bin/korvel" --korvel-startup)"},
      {"/home/a b/korvel", R"("/home/a b/korvel" --korvel-startup)"},
      {"/opt/100%/korvel", R"("/opt/100%%/korvel" --korvel-startup)"},
      {"/opt/$HOME/k\"v`", R"("/opt/\\$HOME/k\\"v\\`" --korvel-startup)"},
      {"/opt/a\\b", R"("/opt/a\\\\b" --korvel-startup)"},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(autostartExec(path), exec) << path;
}

TEST_F(PosixLifecycleTest, AutostartEntryIsWrittenReadBackAndRemoved) {
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  const fs::path file = autostartFile();
  EXPECT_EQ(file, root / "config" / "autostart" / "korvel.desktop");
  AutostartEntry entry(file, "/opt/Korvel apps/korvel");
  EXPECT_FALSE(entry.enabled());
  entry.set(false);  // nothing to remove

  entry.set(true);
  EXPECT_TRUE(entry.enabled());
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\nExec=\"/opt/Korvel apps/korvel\" --korvel-startup\n"), std::string::npos)
      << text;
  const std::string validate = "desktop-file-validate '" + file.string() + "'";
  EXPECT_EQ(std::system(validate.c_str()), 0) << "desktop-file-validate (desktop-file-utils)";
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);

  // The same entry for a moved executable, or with letters of another case,
  // counts as off.
  EXPECT_FALSE(AutostartEntry(file, "/opt/korvel apps/korvel").enabled());
  EXPECT_FALSE(AutostartEntry(file, "/usr/bin/korvel").enabled());

  entry.set(false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(entry.enabled());
}

TEST_F(PosixLifecycleTest, HandEditedOrForeignAutostartFilesCountAsOff) {
  const fs::path file = root / "autostart" / "korvel.desktop";
  fs::create_directories(file.parent_path());
  const std::string exec = "Exec=\"/usr/bin/korvel\" --korvel-startup\n";
  const std::pair<const char*, std::string> cases[] = {
      {"ours", "[Desktop Entry]\nType=Application\n" + exec},
      {"spaces around =", "[Desktop Entry]\nExec = \"/usr/bin/korvel\" --korvel-startup\n"},
      {"hidden", "[Desktop Entry]\nHidden=true\n" + exec},
      {"other group", "[Desktop Action x]\n" + exec},
      {"unquoted", "[Desktop Entry]\nExec=/usr/bin/korvel --korvel-startup\n"},
      {"no switch", "[Desktop Entry]\nExec=\"/usr/bin/korvel\"\n"},
      {"too large", "[Desktop Entry]\n" + exec + std::string(70000, '#')},
      {"binary", std::string("\0\xff[Desktop Entry]\n", 19)},
  };
  for (const auto& [name, text] : cases) {
    std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
    const bool expected = std::string(name) == "ours" || std::string(name) == "spaces around =";
    EXPECT_EQ(AutostartEntry(file, "/usr/bin/korvel").enabled(), expected) << name;
  }
  // A folder in the entry's place cannot be replaced or removed.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(AutostartEntry(file, "/usr/bin/korvel").enabled());
  EXPECT_THROW(AutostartEntry(file, "/usr/bin/korvel").set(false), HostError);
}

// Whatever stands in the entry's place, reading it never waits: the menu asks
// on the platform worker, which every channel call waits behind.
TEST_F(PosixLifecycleTest, EntryThatIsNoRegularFileCountsAsOffWithoutWaiting) {
  const fs::path folder = root / "autostart";
  const fs::path file = folder / "korvel.desktop";
  const fs::path fifo = root / "fifo";
  const fs::path real = root / "real.desktop";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(real) << "[Desktop Entry]\nExec=\"/usr/bin/korvel\" --korvel-startup\n";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to a fifo", [&] { fs::create_symlink(fifo, file); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"link to an entry", [&] { fs::create_symlink(real, file); }},
      {"dangling link", [&] { fs::create_symlink(root / "missing", file); }},
      {"folder", [&] { fs::create_directory(file); }},
  };
  for (const auto& [name, make] : cases) {
    make();
    auto answer = std::async(std::launch::async,
                             [&] { return AutostartEntry(file, "/usr/bin/korvel").enabled(); });
    if (answer.wait_for(2s) == std::future_status::timeout) {
      ADD_FAILURE() << name << ": reading the entry blocked";
      // A writer lets the blocked open go on.
      for (const fs::path& end : {file, fifo}) {
        const int writer = ::open(end.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
    }
    EXPECT_FALSE(answer.get()) << name;
    // Turning it on puts a regular entry in its place, except over a folder.
    if (std::string_view(name) != "folder") {
      AutostartEntry(file, "/usr/bin/korvel").set(true);
      EXPECT_TRUE(AutostartEntry(file, "/usr/bin/korvel").enabled()) << name;
    }
    fs::remove_all(file);
  }
}

}  // namespace
}  // namespace korvel::host::platform
