// Middleware types used by the client library API.
#ifndef RMW__TYPES_H_
#define RMW__TYPES_H_

#include <cstdint>

#define RMW_GID_STORAGE_SIZE 16u

/// Identifies one service request: the client that sent it and its sequence number.
typedef struct rmw_request_id_s
{
  int8_t writer_guid[RMW_GID_STORAGE_SIZE];
  int64_t sequence_number;
} rmw_request_id_t;

#endif  // RMW__TYPES_H_
