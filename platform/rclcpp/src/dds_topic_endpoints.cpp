// DDS topics, writers and readers of opaque CDR samples.
#include <dds/ddsi/ddsi_sertype.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dds_cdr_sertype.hpp"
#include "dds_transport.hpp"

namespace rclcpp::detail::dds
{
namespace
{

// How long after a reader is matched it takes every sample (see
// readers_settled).
constexpr std::chrono::milliseconds kReaderSettleTime{20};

// Blocking time of a reliable writer whose history is full (KEEP_ALL only).
constexpr dds_duration_t kMaxBlockingTime = DDS_MSECS(100);

// Owns a dds_qos_t built from QosSettings. Readers and writers are built from the same mapping, so
// equal settings on both sides give matching policies. Copying is deleted because two copies would
// delete the same qos.
class Qos
{
public:
  explicit Qos(const QosSettings & settings)
  : qos_(dds_create_qos())
  {
    dds_qset_reliability(qos_,
      settings.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, kMaxBlockingTime);
    dds_qset_durability(qos_,
      settings.transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
    const dds_history_kind_t history = settings.keep_all ? DDS_HISTORY_KEEP_ALL : DDS_HISTORY_KEEP_LAST;
    // Keep-all means unlimited depth. A keep-last depth of 0 becomes 1, and any other depth is
    // kept, e.g. 10 stays 10.
    const int32_t depth = settings.keep_all ? DDS_LENGTH_UNLIMITED :
      static_cast<int32_t>(settings.depth == 0 ? 1 : settings.depth);
    dds_qset_history(qos_, history, depth);
    if (settings.transient_local) {
      // What a late joiner gets is the durability service's history, not the
      // writer's (which defaults to the last sample only).
      dds_qset_durability_service(qos_, 0, history, depth,
        DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
    }
    // The process delivers to itself directly.
    dds_qset_ignorelocal(qos_, DDS_IGNORELOCAL_PARTICIPANT);
    // Deleting a writer must not dispose what late joiners may still read.
    dds_qset_writer_data_lifecycle(qos_, false);
  }
  ~Qos() {dds_delete_qos(qos_);}
  Qos(const Qos &) = delete;
  Qos & operator=(const Qos &) = delete;

  const dds_qos_t * get() const {return qos_;}

private:
  dds_qos_t * qos_;
};

// Appends DDS's text for the return code to the message.
[[noreturn]] void fail(const std::string & what, dds_return_t code)
{
  throw std::runtime_error(what + ": " + dds_strretcode(code));
}

}  // namespace

Topic::Topic(
  std::shared_ptr<Participant> participant, const std::string & dds_topic_name,
  const std::string & dds_type_name)
: participant_(std::move(participant))
{
  // The caller owns the new sertype's reference. It is freed here only when topic creation fails;
  // on success the topic holds it.
  ddsi_sertype * type = make_cdr_sertype(dds_type_name);
  topic_ = dds_create_topic_sertype(participant_->handle(), dds_topic_name.c_str(), &type,
      nullptr, nullptr, nullptr);
  if (topic_ < 0) {
    ddsi_sertype_free(type);
    fail("cannot create DDS topic \"" + dds_topic_name + "\"", topic_);
  }
}

Topic::~Topic()
{
  dds_delete(topic_);
}

TopicWriter::TopicWriter(
  std::shared_ptr<Participant> participant, const std::string & dds_topic_name,
  const std::string & dds_type_name, const QosSettings & qos)
: topic_(std::move(participant), dds_topic_name, dds_type_name)
{
  // dds_create_writer copies the listener, so it is deleted right after. The listener's argument
  // is `this`, which the deleted copy and assignment keep from changing. readers_mutex_ and
  // readers_ are built before this body runs, so a match reported during dds_create_writer finds
  // them ready.
  const Qos dds_qos(qos);
  dds_listener_t * listener = dds_create_listener(this);
  dds_lset_publication_matched(listener, &TopicWriter::on_publication_matched);
  writer_ = dds_create_writer(topic_.participant()->handle(), topic_.handle(), dds_qos.get(), listener);
  dds_delete_listener(listener);
  if (writer_ < 0) {
    fail("cannot create DDS writer for \"" + dds_topic_name + "\"", writer_);
  }
  dds_instance_handle_t handle = 0;
  // instance_handle_ stays 0 if DDS cannot report the handle.
  if (dds_get_instance_handle(writer_, &handle) == DDS_RETCODE_OK) {
    instance_handle_ = handle;
  }
}

TopicWriter::~TopicWriter()
{
  dds_delete(writer_);
}

void TopicWriter::write(const std::uint8_t * data, std::size_t size)
{
  // The sertype writes the bytes the view points to. A reliable keep-all writer with a full
  // history blocks up to kMaxBlockingTime before DDS reports a failure, which is thrown.
  const CdrView view{data, size};
  const dds_return_t rc = dds_write(writer_, &view);
  if (rc < 0) {
    fail("DDS write failed", rc);
  }
}

std::size_t TopicWriter::matched_readers() const
{
  dds_publication_matched_status_t status{};
  if (dds_get_publication_matched_status(writer_, &status) != DDS_RETCODE_OK) {
    // A failed status query reads as no readers. Readers of this participant never count, because
    // of ignorelocal.
    return 0;
  }
  return status.current_count;
}

// Called once per reader matched or unmatched; last_subscription_handle
// names that reader either way.
void TopicWriter::on_publication_matched(
  dds_entity_t, dds_publication_matched_status_t status, void * self)
{
  auto * owner = static_cast<TopicWriter *>(self);
  std::lock_guard<std::mutex> lock(owner->readers_mutex_);
  // entry() stamps first_seen only if the reader has not already been sighted by polling. A count
  // change of 0 does nothing.
  if (status.current_count_change > 0) {
    owner->entry(status.last_subscription_handle);
  } else if (status.current_count_change < 0) {
    owner->readers_.erase(status.last_subscription_handle);
  }
}

std::size_t TopicWriter::tracked_readers() const
{
  std::lock_guard<std::mutex> lock(readers_mutex_);
  return readers_.size();
}

std::vector<dds_instance_handle_t> TopicWriter::matched_handles() const
{
  // Starts with room for 16. If DDS reports more, e.g. 20, the vector grows to 20 and asks again,
  // repeating while the count keeps growing. An error or no match gives an empty list.
  std::vector<dds_instance_handle_t> handles(16);
  for (;;) {
    const dds_return_t count = dds_get_matched_subscriptions(writer_, handles.data(), handles.size());
    if (count <= 0) {
      return {};
    }
    if (static_cast<std::size_t>(count) <= handles.size()) {
      handles.resize(static_cast<std::size_t>(count));
      return handles;
    }
    handles.resize(static_cast<std::size_t>(count));  // more than room for: ask again
  }
}

// Caller holds readers_mutex_. A reader that went away between the lookup of
// the matched readers and entry() leaves an entry that its unmatch no longer
// removes: such entries are dropped now and then.
void TopicWriter::forget_unmatched(const std::vector<dds_instance_handle_t> & handles) const
{
  constexpr std::size_t kSlack = 64;
  // Pruning waits until the map holds more than 64 entries beyond the current matches, e.g. 3
  // matched and 68 entries. It then keeps only the entries of the readers matched now.
  if (readers_.size() <= handles.size() + kSlack) {
    return;
  }
  // Surviving entries keep their first_seen and cached participant; current matches without an
  // entry are not added here.
  std::map<std::uint64_t, MatchedReader> current;
  for (const dds_instance_handle_t handle : handles) {
    auto it = readers_.find(handle);
    if (it != readers_.end()) {
      current.insert(*it);
    }
  }
  readers_.swap(current);
}

// Caller holds readers_mutex_. A reader not announced by the listener counts
// from its first sighting here.
TopicWriter::MatchedReader & TopicWriter::entry(std::uint64_t handle) const
{
  auto it = readers_.find(handle);
  if (it == readers_.end()) {
    it = readers_.emplace(handle, MatchedReader{0, std::chrono::steady_clock::now()}).first;
  }
  return it->second;
}

bool TopicWriter::reaches_participant(std::uint64_t participant) const
{
  // The DDS query runs before readers_mutex_ is taken; the match listener takes that mutex too.
  const auto handles = matched_handles();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(readers_mutex_);
  forget_unmatched(handles);
  for (const dds_instance_handle_t handle : handles) {
    MatchedReader & reader = entry(handle);
    // Each reader's participant is looked up once and cached. A failed lookup leaves 0, so the
    // next call tries again.
    if (reader.participant == 0) {
      dds_builtintopic_endpoint_t * data = dds_get_matched_subscription_data(writer_, handle);
      if (data == nullptr) {
        continue;
      }
      reader.participant = data->participant_instance_handle;
      dds_builtintopic_free_endpoint(data);
    }
    // The first matched reader of that participant decides: matched 25 ms ago gives true, 5 ms ago
    // gives false.
    if (reader.participant == participant) {
      return now - reader.first_seen >= kReaderSettleTime;
    }
  }
  return false;
}

bool TopicWriter::readers_settled() const
{
  const auto handles = matched_handles();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(readers_mutex_);
  forget_unmatched(handles);
  // No matched readers means settled. A reader first sighted here counts from now and holds this
  // false for kReaderSettleTime.
  for (const dds_instance_handle_t handle : handles) {
    if (now - entry(handle).first_seen < kReaderSettleTime) {
      return false;
    }
  }
  return true;
}

TopicReader::TopicReader(
  std::shared_ptr<Participant> participant, const std::string & dds_topic_name,
  const std::string & dds_type_name, const QosSettings & qos, Callback callback)
: topic_(std::move(participant), dds_topic_name, dds_type_name), callback_(std::move(callback))
{
  // callback_ is set in the initializer list, before the reader and its listener exist, so a
  // sample arriving during dds_create_reader finds it. The listener is copied by DDS and deleted
  // right after.
  const Qos dds_qos(qos);
  dds_listener_t * listener = dds_create_listener(this);
  dds_lset_data_available(listener, &TopicReader::on_data_available);
  reader_ = dds_create_reader(topic_.participant()->handle(), topic_.handle(), dds_qos.get(), listener);
  dds_delete_listener(listener);
  if (reader_ < 0) {
    fail("cannot create DDS reader for \"" + dds_topic_name + "\"", reader_);
  }
}

TopicReader::~TopicReader()
{
  dds_delete(reader_);
}

std::size_t TopicReader::matched_writers() const
{
  // A failed status query reads as no writers. Writers of this participant never count, because of
  // ignorelocal.
  dds_subscription_matched_status_t status{};
  if (dds_get_subscription_matched_status(reader_, &status) != DDS_RETCODE_OK) {
    return 0;
  }
  return status.current_count;
}

std::uint64_t TopicReader::participant_of(std::uint64_t writer) const
{
  // `writer` is the publication handle passed to the callback. A writer no longer matched gives 0.
  dds_builtintopic_endpoint_t * data = dds_get_matched_publication_data(reader_, writer);
  if (data == nullptr) {
    return 0;
  }
  const std::uint64_t participant = data->participant_instance_handle;
  dds_builtintopic_free_endpoint(data);
  return participant;
}

void TopicReader::on_data_available(dds_entity_t reader, void * self)
{
  auto * owner = static_cast<TopicReader *>(self);
  CdrSample sample;
  // DDS fills this CdrSample through the sertype instead of handing out a loaned sample.
  void * buffer = &sample;
  dds_sample_info_t info;
  // Takes one sample per call until none is left, so one notification drains a whole burst.
  while (dds_take(reader, &buffer, &info, 1, 1) == 1) {
    // Samples without data and empty payloads never reach the callback.
    if (!info.valid_data || sample.bytes.empty()) {
      continue;
    }
    try {
      owner->callback_(sample.bytes.data(), sample.bytes.size(), info.publication_handle);
    } catch (...) {
      // Nothing may unwind into DDS; the callback reports its own failures.
    }
  }
}

}  // namespace rclcpp::detail::dds
