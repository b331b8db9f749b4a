/*
 * Keeps each record as a sealed, encoded map: a write encodes, seals and then stores it, and a
 * read undoes these steps in reverse. The key takes part in sealing and unsealing as well as in
 * storage. Encoding and decoding errors come out as HostError.
 */
#include "korvel/host/native_store.h"

#include <string>

#include "korvel/channel/standard_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"

namespace korvel::host {

NativeStore::NativeStore(std::unique_ptr<RecordStorage> storage,
                         std::unique_ptr<RecordSealer> sealer)
    : storage_(std::move(storage)), sealer_(std::move(sealer)) {}

channel::Map NativeStore::readRecord(std::string_view key) {
  const auto sealed = storage_->read(key);
  // An absent record reads as an empty map, not as an error, so callers test for emptiness or let
  // field defaults apply.
  if (!sealed) return {};
  const channel::Bytes plain = sealer_->unseal(key, *sealed);
  channel::Value value;
  try {
    value = channel::standard_codec::decode(plain);
  } catch (const channel::DecodeError&) {
    throw HostError("Invalid native reminder record");
  }
  auto* map = std::get_if<channel::Map>(&value.data);
  // Bytes can decode well and still hold something other than a map, such as a list.
  if (map == nullptr) throw HostError("Invalid native reminder record");
  return std::move(*map);
}

void NativeStore::writeRecord(std::string_view key, const channel::Map& record) {
  channel::Bytes encoded;
  try {
    encoded = channel::standard_codec::encode(channel::Value(record));
  } catch (const std::length_error&) {
    throw HostError("Invalid native reminder record");
  }
  const channel::Bytes sealed = sealer_->seal(key, encoded);
  // A record that could not be read back would make every later reader of
  // its group fail; refuse it instead of storing it.
  if (sealed.size() > kMaxSealedRecordBytes) throw HostError("Invalid native reminder record");
  storage_->write(key, sealed);
}

void NativeStore::deleteRecord(std::string_view key) { storage_->remove(key); }

std::vector<std::string> NativeStore::listRecords(std::string_view group) {
  return storage_->list(group);
}

void NativeStore::deferDurability() { storage_->deferDurability(); }

void NativeStore::sync() { storage_->sync(); }

namespace {
std::string groupKey(std::string_view group, std::string_view id) {
  // An id of hex digits and dashes cannot contain the separator, so the key stays directly inside
  // its group.
  if (!isUuid(id)) throw HostError("Invalid identifier");
  std::string key(group);
  key += '\\';
  key += id;
  return key;
}
}  // namespace

std::string alarmKey(std::string_view reminderId) {
  return groupKey(record_keys::kAlarms, reminderId);
}

std::string receiptKey(std::string_view receiptId) {
  return groupKey(record_keys::kReceipts, receiptId);
}

}  // namespace korvel::host
