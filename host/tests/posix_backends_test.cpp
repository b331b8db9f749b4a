// The Linux backends for real: files, keys and locks in a private temporary
// folder that stands in for the user's state and runtime folders.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"
#include "korvel/host/native_store.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"

namespace korvel::host::platform {
namespace {

namespace fs = std::filesystem;
using channel::Bytes;
using channel::Map;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

// Each test gets its own state and runtime folders and works on real files in them. The helpers
// reach behind the store to read, replace and check those files directly.
class PosixBackendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so root is set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ASSERT_EQ(::mkdir((root / "run").c_str(), 0700), 0);
    // The locations follow the environment, so they are asked for after both variables are set.
    // The state folder is not made here: creating it with private modes is the backends' work.
    locations = nativeLocations();
  }
  void TearDown() override { fs::remove_all(root); }

  // Stores made here share one record folder and differ only in the key file, so a record written
  // through one can be offered to another under a different key.
  NativeStore store(const fs::path& keyFile) {
    return NativeStore(std::make_unique<FileRecordStorage>(locations.records),
                       std::make_unique<AesGcmSealer>(keyFile));
  }
  // A file that cannot be opened gives empty bytes, not an error.
  Bytes dataOf(const fs::path& folder) {
    std::ifstream file(folder / "Data", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
  }
  // Writes past the store, so nothing is sealed or checked. The folder has to exist already,
  // because an output stream does not create it.
  void setData(const fs::path& folder, const Bytes& bytes) {
    std::ofstream(folder / "Data", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  static unsigned mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask keeps the set-user, set-group and sticky bits besides the permissions, so a match
    // with 0700 also shows that those are unset.
    return info.st_mode & 07777;
  }

  fs::path root;
  NativeLocations locations;
};

TEST_F(PosixBackendsTest, RecordsLiveSealedInPrivateFilesUnderTheStateFolder) {
  EXPECT_EQ(locations.records, root / "state" / "korvel" / "NativeV1");
  auto backends = makeNativeBackends();
  NativeStore native(std::move(backends.storage), std::move(backends.sealer));
  // Before the first write there are no record folders at all, and that must read as an empty
  // store.
  EXPECT_EQ(native.readRecord("State"), Map{});
  EXPECT_TRUE(native.listRecords("Alarms").empty());

  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const Map alarm{{"id", id}, {"title", "secret title"}, {"atEpochMs", std::int64_t{5}}};
  native.writeRecord(alarmKey(id), alarm);
  native.writeRecord(alarmKey(id), alarm);  // replaced whole
  EXPECT_EQ(native.readRecord(alarmKey(id)), alarm);
  EXPECT_THAT(native.listRecords("Alarms"), ElementsAre(id));

  const fs::path folder = locations.records / "Alarms" / id;
  EXPECT_EQ(mode(locations.records), 0700u);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder / "Data"), 0600u);
  EXPECT_EQ(mode(locations.sealingKey), 0600u);
  const Bytes sealed = dataOf(folder);
  const std::string plain = "secret title";
  // std::search returns the end when nothing matches, so this holds only if the title appears
  // nowhere in the file as plain text.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.end()), sealed.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "no temporary file left";

  native.deleteRecord(alarmKey(id));
  native.deleteRecord(alarmKey(id));
  EXPECT_TRUE(native.listRecords("Alarms").empty());
  EXPECT_EQ(native.readRecord(alarmKey(id)), Map{});
}

TEST_F(PosixBackendsTest, ListingNamesOnlyRecordFoldersAndWritesRemakeMissingFolders) {
  NativeStore native = store(locations.sealingKey);
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const Map alarm{{"id", id}};
  native.writeRecord(alarmKey(id), alarm);
  const fs::path alarms = locations.records / "Alarms";
  // Three things that are not record folders: a plain file, a link to a folder and a link to
  // nothing. None may be listed, and the dangling one must not make the listing fail.
  std::ofstream(alarms / "STRAY") << "x";
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", alarms / "LINKED");
  fs::create_symlink(root / "missing", alarms / "DANGLING");
  EXPECT_THAT(native.listRecords("Alarms"), ElementsAre(id));

  // The folders below the state folder are made again when someone removed
  // them, each private.
  fs::remove_all(locations.records);
  // The same store object writes again, so it cannot rely on having made the folders once before.
  native.writeRecord(alarmKey(id), alarm);
  EXPECT_EQ(native.readRecord(alarmKey(id)), alarm);
  EXPECT_EQ(mode(locations.records), 0700u);
  EXPECT_EQ(mode(alarms), 0700u);
  EXPECT_EQ(mode(alarms / id), 0700u);
}

TEST_F(PosixBackendsTest, DamagedOrForeignRecordsCannotBeUnsealed) {
  NativeStore native = store(locations.sealingKey);
  native.writeRecord("State", Map{{"profileId", "guest"}});
  const fs::path folder = locations.records / "State";
  const Bytes good = dataOf(folder);

  // One changed byte anywhere: version, nonce, body or tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{14}, good.size() - 1}) {
    // Starts from the good bytes each time, so that one flipped bit is the only damage.
    Bytes damaged = good;
    damaged[at] ^= 0x01;
    setData(folder, damaged);
    EXPECT_THAT([&] { (void)native.readRecord("State"); },
                ThrowsMessage<HostError>("Cannot decrypt native reminder cache"))
        << "byte " << at;
  }
  // The first two are too short to hold even an authentication tag. The 40 bytes are longer than a
  // GCM nonce and tag together, so length alone does not rule them out.
  for (const Bytes& notSealed : {Bytes{}, Bytes{1, 2, 3}, Bytes(40, 0x01)}) {
    setData(folder, notSealed);
    EXPECT_THAT([&] { (void)native.readRecord("State"); },
                ThrowsMessage<HostError>("Cannot decrypt native reminder cache"));
  }

  // The same blob under another user's key.
  setData(folder, good);
  NativeStore foreign = store(root / "other.key");
  foreign.writeRecord("Settings", Map{});  // makes the other key
  EXPECT_THAT([&] { (void)foreign.readRecord("State"); },
              ThrowsMessage<HostError>("Cannot decrypt native reminder cache"));
  // The failed reads changed nothing: the owner of the right key still opens the record.
  EXPECT_EQ(native.readRecord("State"), (Map{{"profileId", "guest"}}));
}

// The blob format is plain AES-256-GCM: a blob made by another implementation
// (this one by Python's "cryptography" from a fixed key and nonce, as earlier
// builds on OpenSSL made them) unseals, and only under its own record key.
TEST_F(PosixBackendsTest, BlobsOfTheStandardCipherUnseal) {
  const fs::path keyFile = root / "fixed.key";
  Bytes key(32);
  // The fixed key is simply the bytes 0 to 31.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::ofstream(keyFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
  // The stream creates the file with whatever mode the umask leaves, so it is given the 0600 that
  // the sealer's own key files have.
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  const std::string hex =
      "026465666768696a6b6c6d6e6f3b7ebf0a1c8d76fc5b04309abfad6e1e1757929fe1f931cb6f31288957";
  Bytes blob;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Two hex digits make one byte, so the leading "02" becomes the value 2.
    blob.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const std::string recordKey = "Alarms\\0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string plain = "sealed before";

  AesGcmSealer sealer(keyFile);
  EXPECT_EQ(sealer.unseal(recordKey, blob), Bytes(plain.begin(), plain.end()));
  // The record key is canonical (the id upper case) in the associated data.
  EXPECT_EQ(sealer.unseal("Alarms\\0f8fad5b-d9cb-469f-a165-70867728950e", blob),
            Bytes(plain.begin(), plain.end()));
  // The identifier differs from the right one only in its first digit, 1 instead of 0, and that is
  // enough for authentication to fail.
  EXPECT_THAT([&] { (void)sealer.unseal("Alarms\\1F8FAD5B-D9CB-469F-A165-70867728950E", blob); },
              ThrowsMessage<HostError>("Cannot decrypt native reminder cache"));
  // And what it seals now opens again, also when empty.
  for (const std::string& text : {plain, std::string()}) {
    const Bytes bytes(text.begin(), text.end());
    // For the empty text the sealed form has no body, and the record key must still be
    // authenticated.
    EXPECT_EQ(sealer.unseal(recordKey, sealer.seal(recordKey, bytes)), bytes);
  }
}

TEST_F(PosixBackendsTest, DataThatIsNoRegularFileOrTooLargeIsAnInvalidCache) {
  NativeStore native = store(locations.sealingKey);
  native.writeRecord("Pending", Map{});
  const fs::path data = locations.records / "Pending" / "Data";

  // One byte over the limit. The error differs from the decryption one, so the size is judged
  // before the content is unsealed.
  fs::resize_file(data, kMaxSealedRecordBytes + 1);
  EXPECT_THAT([&] { (void)native.readRecord("Pending"); },
              ThrowsMessage<HostError>("Invalid native reminder cache"));
  fs::remove(data);
  fs::create_directory(data);
  EXPECT_THAT([&] { (void)native.readRecord("Pending"); },
              ThrowsMessage<HostError>("Invalid native reminder cache"));
  fs::remove(data);
  // The link points at a regular file of an acceptable size, so it is refused for being a link and
  // not for what it leads to.
  fs::create_symlink(locations.sealingKey, data);
  EXPECT_THAT([&] { (void)native.readRecord("Pending"); },
              ThrowsMessage<HostError>("Invalid native reminder cache"));
  // Keys never lead outside the store.
  EXPECT_THAT([&] { (void)native.readRecord("Alarms\\..\\..\\x"); },
              ThrowsMessage<HostError>("Native reminder storage is unavailable"));
}

// Takes the lock in a child process and keeps it until killed.
pid_t holdLockInChild(const NativeLocations& locations) {
  // The pipe tells the parent when the child has the lock, so callers need no guess at how long
  // that takes.
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    FlockMutex mutex(locations.lockFolders, std::chrono::milliseconds(1000));
    // The child has to leave through _exit or be killed. An exception or a return would carry it
    // into the test code it shares with the parent and run the remaining tests a second time.
    try {
      mutex.take();
    } catch (...) {
      ::_exit(1);
    }
    const char byte = 1;
    // Written only after take() has returned; from then on the child sleeps with the lock held.
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  // The parent has closed its own write end by now. If the child dies before writing, read()
  // returns 0 and the expectation fails, where an open write end would leave it waiting.
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not get the lock";
  ::close(ready[0]);
  // The caller has to kill this process and wait for it; it does not end on its own.
  return child;
}

TEST_F(PosixBackendsTest, LockHeldByAnotherProcessIsBusyUntilTheHolderDies) {
  EXPECT_EQ(locations.lockFolders, std::vector<fs::path>{root / "state" / "korvel"});
  const pid_t holder = holdLockInChild(locations);
  FlockMutex mutex(locations.lockFolders, std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { mutex.take(); }, ThrowsMessage<HostError>("Native reminders are busy"));
  // The steady clock cannot be set back during the test. A refusal that came at once would also
  // say busy, so the elapsed time proves that the full 200 ms were waited.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  {
    // SIGKILL gives the holder no chance to clean up, and waitpid has made sure it is gone, so the
    // lock must have been released by the system.
    NativeLock lock(mutex);
    // While held here, a second holder in this process waits too.
    FlockMutex other(locations.lockFolders, std::chrono::milliseconds(20));
    // Refused although it is the same process, so the lock belongs to the mutex object that took
    // it and not to the process.
    EXPECT_THAT([&] { other.take(); }, ThrowsMessage<HostError>("Native reminders are busy"));
  }
  // The inner scope has ended and released the lock, so a wait of 20 ms is enough.
  FlockMutex after(locations.lockFolders, std::chrono::milliseconds(20));
  NativeLock again(after);
  EXPECT_EQ(mode(root / "state" / "korvel"), 0700u);
}

// An alarm started by systemd, a tool run from another shell or a start over
// ssh may see another XDG_RUNTIME_DIR, or none; a runtime folder comes with
// the first login and goes with the last logout. None of it moves the lock:
// a process holding it keeps every other process of the user out.
TEST_F(PosixBackendsTest, EveryProcessOfTheUserTakesTheSameLockWhateverItsRuntimeFolder) {
  const fs::path appearing = root / "appearing";
  const fs::path open = root / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // The umask may have cut the mode given to mkdir, for example from 0777 to 0755, so it is set
  // once more.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const fs::path foreign = root / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // Without root the folder stays this user's; the case then repeats the first.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  // Each entry changes the environment just before it is tried, and the change stays until the
  // next entry replaces it.
  const std::pair<const char*, std::function<void()>> environments[] = {
      {"runtime folder set", [&] { ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1); }},
      {"no runtime folder", [] { ::unsetenv("XDG_RUNTIME_DIR"); }},
      {"runtime folder appeared since",
       [&] {
         // Made only when this entry runs, after the holder has started, so that the folder really
         // appears while the lock is held.
         ASSERT_EQ(::mkdir(appearing.c_str(), 0700), 0);
         ::setenv("XDG_RUNTIME_DIR", appearing.c_str(), 1);
       }},
      {"runtime folder of wrong mode", [&] { ::setenv("XDG_RUNTIME_DIR", open.c_str(), 1); }},
      {"runtime folder of another user", [&] { ::setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1); }},
  };
  // The first process starts where no runtime folder exists yet.
  ::unsetenv("XDG_RUNTIME_DIR");
  const pid_t holder = holdLockInChild(nativeLocations());
  for (const auto& [name, enter] : environments) {
    enter();
    // The locations are worked out afresh in each environment, as a newly started process would
    // do.
    const auto lockFolders = nativeLocations().lockFolders;
    EXPECT_EQ(lockFolders, std::vector<fs::path>{root / "state" / "korvel"}) << name;
    FlockMutex other(lockFolders, std::chrono::milliseconds(20));
    // An equal path alone would not prove exclusion, so the lock is also tried against the living
    // holder.
    EXPECT_THAT([&] { other.take(); }, ThrowsMessage<HostError>("Native reminders are busy"))
        << name;
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The environment of the last entry is still set, and the lock is free again once the holder is
  // dead.
  FlockMutex mutex(nativeLocations().lockFolders, std::chrono::milliseconds(20));
  NativeLock held(mutex);
  EXPECT_EQ(mode(root / "state" / "korvel"), 0700u);
}

// The login manager makes /run/user/<uid> at the first login and removes it
// at the last logout. A main instance started on one side of that and a start
// on the other side must meet at the same guard and the same lock. Played in
// a private mount namespace with its own /run.
TEST_F(PosixBackendsTest, GuardAndLockStayPutWhenTheLoginRuntimeFolderComesAndGoes) {
  // The child's exit codes. A failed expectation in a forked child would not reach the parent's
  // test result, so the outcome is passed as a number.
  enum Outcome {
    kSame = 0,
    kSecondMainInstance = 1,
    kSecondLock = 2,
    kNoNamespace = 3,
    kSetup = 4
  };
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: first an own mount namespace, then all mounts in it made private so that
    // nothing spreads back, and only then an empty /run over the real one.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/user", 0755) != 0) {
      ::_exit(kNoNamespace);
    }
    const std::string runtime = "/run/user/" + std::to_string(::geteuid());
    try {
      // These two play the instance started before login. They stay alive through the whole loop,
      // so the guard and the lock are held while the folder comes and goes.
      auto first = makeSingleInstance();
      auto held = makeNativeBackends(std::chrono::milliseconds(20));
      if (!first->becomeMainInstance()) ::_exit(kSetup);
      held.mutex->take();
      for (const bool loggedIn : {true, false}) {
        // rmdir removes only an empty folder. If the guard or the lock had put a file into the
        // runtime folder, the logout step would fail and be reported as kSetup.
        if (loggedIn ? ::mkdir(runtime.c_str(), 0700) != 0 : ::rmdir(runtime.c_str()) != 0) {
          ::_exit(kSetup);
        }
        // A second start has to find the guard taken, both with the runtime folder present and
        // after it is gone.
        if (makeSingleInstance()->becomeMainInstance()) ::_exit(kSecondMainInstance);
        try {
          // Expected to throw after 20 ms. Coming back from take() means that a second lock
          // exists, and the next line reports it.
          makeNativeBackends(std::chrono::milliseconds(20)).mutex->take();
          ::_exit(kSecondLock);
        } catch (const HostError&) {
          // busy: the same lock
        }
      }
    } catch (const std::exception&) {
      ::_exit(kSetup);
    }
    ::_exit(kSame);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Without the privilege nothing was tested, so the test is marked as skipped and not as passed.
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "a private mount namespace needs root (CAP_SYS_ADMIN)";
  }
  EXPECT_NE(WEXITSTATUS(status), kSecondMainInstance) << "a second main instance started";
  EXPECT_NE(WEXITSTATUS(status), kSecondLock) << "a second native lock was taken";
  // Also catches a failed setup, which the two named checks above let through.
  EXPECT_EQ(WEXITSTATUS(status), kSame);
}

TEST_F(PosixBackendsTest, RecordIdsFindTheirRecordInEitherCase) {
  NativeStore native = store(locations.sealingKey);
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  native.writeRecord(alarmKey(lower), Map{{"id", lower}});
  // Only the key ignores case. The record's own fields come back as written, here with the
  // lower-case id.
  EXPECT_EQ(native.readRecord(alarmKey(upper)), (Map{{"id", lower}}));
  native.writeRecord(receiptKey(upper), Map{{"receiptId", upper}});
  EXPECT_EQ(native.readRecord(receiptKey(lower)), (Map{{"receiptId", upper}}));
  // Folders are named by the upper-case form, so this is what a listing gives even for a record
  // written with a lower-case id.
  EXPECT_THAT(native.listRecords("Alarms"), ElementsAre(upper));
  EXPECT_THAT(native.listRecords("Receipts"), ElementsAre(upper));
  native.deleteRecord(alarmKey(lower));
  EXPECT_TRUE(native.listRecords("Alarms").empty());
}

TEST_F(PosixBackendsTest, ARecordCopiedUnderAnotherKeyDoesNotUnseal) {
  NativeStore native = store(locations.sealingKey);
  const std::string first = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string second = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  native.writeRecord(alarmKey(first), Map{{"id", first}});
  native.writeRecord(alarmKey(second), Map{{"id", second}});
  // Both records are sealed with the same key file, so only the record key bound into the sealed
  // data can tell the copy from the original.
  setData(locations.records / "Alarms" / second, dataOf(locations.records / "Alarms" / first));
  EXPECT_THAT([&] { (void)native.readRecord(alarmKey(second)); },
              ThrowsMessage<HostError>("Cannot decrypt native reminder cache"));
  // copy_file does not make the folder it copies into, and no Pending record has been written yet.
  fs::create_directories(locations.records / "Pending");
  fs::copy_file(locations.records / "Alarms" / first / "Data",
                locations.records / "Pending" / "Data");
  EXPECT_THAT([&] { (void)native.readRecord("Pending"); },
              ThrowsMessage<HostError>("Cannot decrypt native reminder cache"));
  EXPECT_EQ(native.readRecord(alarmKey(first)), (Map{{"id", first}}));
}

TEST_F(PosixBackendsTest, LockFoldersMustBePrivateToTheUser) {
  // A folder others can write to, or a link, is refused.
  const fs::path open = root / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // Set apart from mkdir because the umask would otherwise take away the write permission for
  // others that this case needs.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // The folder behind the link is private with mode 0700, so the refusal must be about the link
  // itself.
  fs::create_directory_symlink(root / "run", root / "link");
  for (const fs::path& folder : {open, root / "link"}) {
    // Building the mutex does not fail; the folder is checked in take(). The message is not the
    // busy one, so a bad folder is told apart from a lock held elsewhere.
    FlockMutex mutex({folder}, std::chrono::milliseconds(20));
    EXPECT_THAT([&] { mutex.take(); }, ThrowsMessage<HostError>("Native reminder lock unavailable"))
        << folder;
  }
}

TEST_F(PosixBackendsTest, TimeZoneIsTheIanaNameOfTheSystemZone) {
  struct Case {
    std::string target;  // "" for no link
    std::string file;
    std::string expected;
  };
  // The name is what follows "zoneinfo/", less a leading "posix/": the third row gives Etc/GMT+3.
  // A link that leads elsewhere falls back to the file, whose trailing newline is dropped, and
  // text that cannot be a zone name gives an empty result.
  const std::vector<Case> cases{
      {"/usr/share/zoneinfo/Asia/Aden", "", "Asia/Aden"},
      {"../usr/share/zoneinfo/America/Argentina/Buenos_Aires", "",
       "America/Argentina/Buenos_Aires"},
      {"/usr/share/zoneinfo/posix/Etc/GMT+3", "", "Etc/GMT+3"},
      {"", "Africa/Cairo\n", "Africa/Cairo"},
      {"/somewhere/else", "Europe/Berlin", "Europe/Berlin"},
      {"", "not a zone;rm", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const fs::path link = root / "localtime";
    const fs::path file = root / "timezone";
    // Clears what the previous row left. Removing a missing file is no error, and for a link only
    // the link goes.
    fs::remove(link);
    fs::remove(file);
    // The target need not exist, since the zone's name comes from the link's text and not from the
    // file behind it.
    if (!c.target.empty()) fs::create_symlink(c.target, link);
    if (!c.file.empty()) std::ofstream(file) << c.file;
    EXPECT_EQ(PosixSystem(link, file).timeZoneId(), c.expected) << c.target << " / " << c.file;
  }
}

TEST_F(PosixBackendsTest, IdentifiersAreUpperCaseRandomUuids) {
  PosixSystem system;
  const std::string first = system.newIdentifier();
  EXPECT_TRUE(isUuid(first)) << first;
  // Position 14 follows 8 digits, a dash, 4 digits and a dash. It is the version digit of a UUID,
  // and 4 means a random one.
  EXPECT_EQ(first[14], '4');
  // Upper case matters because records are stored and listed under the upper-case form of their
  // identifier.
  EXPECT_EQ(first.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(system.newIdentifier(), first);
  // The account is identified by the real user id in decimal.
  EXPECT_EQ(accountIdentity(), std::to_string(::getuid()));
}

}  // namespace
}  // namespace korvel::host::platform
