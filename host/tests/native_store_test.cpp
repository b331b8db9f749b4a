/*
 * Checks how NativeStore turns a Map into sealed bytes and back, over a fake sealer and a record
 * map held by the test. A write goes through the standard codec, then the sealer, then the
 * storage, and a read takes the same steps backwards. The fixture shares the record map with the
 * store, so tests can inspect or replace the stored bytes behind its back. A missing record reads
 * as an empty map, while bytes that do not unseal or do not decode to a map raise HostError.
 */
#include "korvel/host/native_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "korvel/channel/standard_codec.h"

namespace korvel::host {
namespace {

using channel::Map;
using ::testing::ElementsAre;
using testing::FakeRecords;
using testing::FakeSealer;
using ::testing::ThrowsMessage;

class NativeStoreTest : public ::testing::Test {
 protected:
  // Declared before the store because members are initialised in order and the store is built from
  // it.
  std::shared_ptr<FakeRecords> records = std::make_shared<FakeRecords>();
  NativeStore store = testing::fakeStore(records);
};

TEST_F(NativeStoreTest, RecordsAreStoredSealedAndReadBackWhole) {
  EXPECT_EQ(store.readRecord("State"), Map{});
  // Mixes nesting, null, a boolean and both integer widths, since a codec that widened the 32-bit
  // 1 would fail the comparison.
  const Map state{{"profileId", "guest"},
                  {"activationEpoch", std::int64_t{2}},
                  {"nested", Map{{"list", channel::List{true, nullptr, std::int32_t{1}}}}}};
  store.writeRecord("State", state);
  EXPECT_EQ(store.readRecord("State"), state);
  // What reaches the storage is the sealed form of the codec's encoding.
  EXPECT_EQ(FakeSealer().unseal("State", records->at("State")),
            channel::standard_codec::encode(channel::Value(state)));
}

TEST_F(NativeStoreTest, GroupsListTheirRecordsAndDeleteWithEverythingBelow) {
  const std::string first = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string second = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  store.writeRecord(alarmKey(first), Map{{"id", first}});
  store.writeRecord(alarmKey(second), Map{{"id", second}});
  // Listing gives the bare identifiers, not the full keys that alarmKey() builds.
  EXPECT_THAT(store.listRecords("Alarms"), ElementsAre(first, second));
  store.deleteRecord(alarmKey(first));
  store.deleteRecord(alarmKey(first));  // a missing record is fine
  EXPECT_THAT(store.listRecords("Alarms"), ElementsAre(second));
  store.deleteRecord("Alarms");
  EXPECT_TRUE(store.listRecords("Alarms").empty());
  // alarmKey() accepts identifiers only, so text with path parts is refused before it can become a
  // key.
  EXPECT_THAT([] { (void)alarmKey("../State"); }, ThrowsMessage<HostError>("Invalid identifier"));
}

TEST_F(NativeStoreTest, DataThatIsNotASealedMapIsRefused) {
  // Seals plain bytes of the test's choice, so that unsealing succeeds and the failure comes from
  // decoding.
  auto sealed = [](channel::Bytes plain) { return FakeSealer().seal("", plain); };
  struct Case {
    channel::Bytes stored;
    const char* error;
  };
  const std::vector<Case> cases{
      {{0x01, 0x02}, "Cannot decrypt native reminder cache"},
      {sealed(channel::standard_codec::encode(channel::Value("text"))),
       "Invalid native reminder record"},
      {sealed({13, 5}), "Invalid native reminder record"},  // truncated map
      {sealed({}), "Invalid native reminder record"},
  };
  for (const auto& c : cases) {
    (*records)["Pending"] = c.stored;
    EXPECT_THAT([&] { (void)store.readRecord("Pending"); }, ThrowsMessage<HostError>(c.error));
  }
}

TEST_F(NativeStoreTest, RefusesToWriteARecordTooLargeToBeReadBack) {
  // Many fields of the largest accepted text: well over the read limit.
  Map huge;
  // 130 fields of 4096 characters make 532480 bytes of text, before names and encoding are
  // counted.
  for (int i = 0; i < 130; ++i) huge["field" + std::to_string(i)] = std::string(4096, 'x');
  EXPECT_THAT([&] { store.writeRecord("Settings", huge); },
              ThrowsMessage<HostError>("Invalid native reminder record"));
  // The refusal comes before the storage is touched, so no unreadable record is left behind.
  EXPECT_FALSE(records->contains("Settings"));
}

}  // namespace
}  // namespace korvel::host
