// The process's DDS participant: domain from ROS_DOMAIN_ID, loopback-only
// configuration unless CYCLONEDDS_URI provides one.
#include "dds_transport.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace rclcpp::detail::dds
{
namespace
{

// ROS 2 accepts 0 to 232 on Linux (the RTPS port mapping leaves no room above).
constexpr unsigned long kMaxDomainId = 232;

std::mutex g_mutex;
std::weak_ptr<Participant> g_participant;
bool g_failure_reported = false;

void report_failure(const std::string & reason)
{
  if (!g_failure_reported) {
    g_failure_reported = true;
    std::fprintf(stderr, "[rclcpp] inter-process transport unavailable: %s\n", reason.c_str());
  }
}

}  // namespace

bool transport_enabled()
{
  const char * value = std::getenv("VELMARIN_DDS");
  if (value == nullptr) {
    return true;
  }
  const std::string setting(value);
  return !(setting == "0" || setting == "off" || setting == "false");
}

dds_domainid_t domain_id_from_environment()
{
  const char * value = std::getenv("ROS_DOMAIN_ID");
  if (value == nullptr || *value == '\0') {
    return 0;
  }
  // Read as rcl reads it: any base strtoul() knows ("0x10" is 16).
  char * end = nullptr;
  errno = 0;
  const unsigned long id = std::strtoul(value, &end, 0);
  if (errno != 0 || *end != '\0' || id > kMaxDomainId) {
    throw std::invalid_argument(std::string("ROS_DOMAIN_ID \"") + value +
            "\" is not a domain id (0 to " + std::to_string(kMaxDomainId) + ")");
  }
  return static_cast<dds_domainid_t>(id);
}

void check_environment()
{
  if (!transport_enabled()) {
    return;
  }
  const dds_domainid_t domain_id = domain_id_from_environment();
  const char * uri = std::getenv("CYCLONEDDS_URI");
  if (uri == nullptr || *uri == '\0') {
    return;
  }
  // Only DDS can tell whether it can read its configuration: set the domain
  // up with it once and take it down again.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_participant.lock()) {
    return;  // set up already
  }
  const dds_entity_t domain = dds_create_domain(domain_id, uri);
  if (domain == DDS_RETCODE_PRECONDITION_NOT_MET) {
    return;
  }
  if (domain < 0) {
    throw std::invalid_argument(std::string("cannot read the DDS configuration CYCLONEDDS_URI=\"") +
            uri + "\": " + dds_strretcode(domain));
  }
  dds_delete(domain);
}

std::string Participant::default_config()
{
  // Unicast discovery among the participants of this host, over loopback
  // only. A process that dies without saying goodbye is forgotten after 3 s
  // (its servers are then no longer ready); announcements every second keep
  // the living ones well within that lease.
  return
    "<CycloneDDS><Domain Id=\"any\">"
    "<General>"
    "<Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast>"
    "</General>"
    "<Discovery>"
    "<ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>32</MaxAutoParticipantIndex>"
    "<Peers><Peer Address=\"127.0.0.1\"/></Peers>"
    "<LeaseDuration>3 s</LeaseDuration>"
    "<SPDPInterval>1 s</SPDPInterval>"
    "</Discovery>"
    "</Domain></CycloneDDS>";
}

std::shared_ptr<Participant> Participant::get()
{
  if (!transport_enabled()) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (auto existing = g_participant.lock()) {
    return existing;
  }
  dds_domainid_t domain_id = 0;
  try {
    domain_id = domain_id_from_environment();
  } catch (const std::invalid_argument & error) {
    report_failure(error.what());
    return nullptr;
  }
  dds_entity_t domain = 0;
  const char * uri = std::getenv("CYCLONEDDS_URI");
  if (uri == nullptr || *uri == '\0') {
    domain = dds_create_domain(domain_id, default_config().c_str());
    if (domain == DDS_RETCODE_PRECONDITION_NOT_MET) {
      domain = 0;  // already set up in this process; use it as it is
    } else if (domain < 0) {
      report_failure(std::string("cannot create DDS domain: ") + dds_strretcode(domain));
      return nullptr;
    }
  }
  const dds_entity_t participant = dds_create_participant(domain_id, nullptr, nullptr);
  if (participant < 0) {
    if (domain > 0) {
      dds_delete(domain);
    }
    report_failure(std::string("cannot create DDS participant: ") + dds_strretcode(participant));
    return nullptr;
  }
  std::shared_ptr<Participant> created(new Participant(domain, participant, domain_id));
  g_participant = created;
  return created;
}

Participant::Participant(dds_entity_t domain, dds_entity_t participant, dds_domainid_t domain_id)
: domain_(domain), participant_(participant), domain_id_(domain_id)
{
}

Participant::~Participant()
{
  dds_delete(participant_);
  if (domain_ > 0) {
    dds_delete(domain_);
  }
}

std::string message_topic_name(const std::string & topic)
{
  return "rt" + topic;
}

std::string request_topic_name(const std::string & service)
{
  return "rq" + service + "Request";
}

std::string reply_topic_name(const std::string & service)
{
  return "rr" + service + "Reply";
}

}  // namespace rclcpp::detail::dds

#if defined(VELMARIN_TSAN)
// ThreadSanitizer cannot see the synchronisation inside Cyclone DDS, which is
// not built with it: its threads hand memory to each other through mutexes
// and atomics of an uninstrumented library. Reports from within that library
// are suppressed; the transport's own state stays checked. (Defined here, in
// a unit that every process with DDS endpoints links.)
extern "C" const char * __tsan_default_suppressions()
{
  return
    "called_from_lib:libddsc.so\n"
    "race:libddsc.so\n";
}
#endif
