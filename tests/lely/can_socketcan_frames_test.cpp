// Conversions between kernel CAN frames and the library's frames and error
// indications, which the SocketCAN backend applies to every frame. (This
// machine's kernel has no CAN, so the backend's sockets cannot be opened here.)
#include <gtest/gtest.h>

#include "../../platform/lely/src/can/socketcan_frames.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using lely::io::detail::to_err;
using lely::io::detail::to_frame;
using lely::io::detail::to_msg;

TEST(CanSocketCanFrames, FramesSurviveTheRoundTrip) {
  // All four frames start from CAN_MSG_INIT, and frames[3] changes nothing but the id.
  std::vector<can_msg> frames(4, can_msg CAN_MSG_INIT);
  frames[0].id = 0x7ff;
  frames[0].len = 8;
  for (int i = 0; i < 8; ++i) frames[0].data[i] = static_cast<uint_least8_t>(0xa0 + i);
  frames[1].id = 0x1fffffff;
  frames[1].flags = CAN_FLAG_IDE;
  frames[1].len = 1;
  frames[1].data[0] = 0x55;
  frames[2].id = 0x701;
  frames[2].flags = CAN_FLAG_RTR;
  frames[2].len = 1;
  frames[3].id = 0x000;  // an NMT command with no data

  for (const can_msg& sent : frames) {
    can_frame wire = to_frame(sent);
    can_msg back = to_msg(wire);
    EXPECT_EQ(back.id, sent.id);
    EXPECT_EQ(back.flags, sent.flags);
    EXPECT_EQ(back.len, sent.len);
    // Only the first len bytes are compared.
    EXPECT_EQ(std::memcmp(back.data, sent.data, sent.len), 0);
  }
  // The extended and remote flags travel inside can_id, as CAN_EFF_FLAG and CAN_RTR_FLAG added to
  // the id.
  EXPECT_EQ(to_frame(frames[1]).can_id, 0x1fffffffu | CAN_EFF_FLAG);
  EXPECT_EQ(to_frame(frames[2]).can_id, 0x701u | CAN_RTR_FLAG);
}

TEST(CanSocketCanFrames, OversizedLengthCodesAreClamped) {
  can_frame wire{};
  wire.can_id = 0x181;
  // 15 is the largest value a 4-bit length code can hold, and to_msg clamps it to 8 bytes.
  wire.can_dlc = 15;
  EXPECT_EQ(to_msg(wire).len, 8);
}

// One error frame to convert: state_before is the state passed into to_err, state the expected
// result, and error the expected error flags.
struct ErrorCase {
  const char* what;
  canid_t can_id;
  std::uint8_t data1;  // controller status
  std::uint8_t data2;  // protocol violation type
  std::uint8_t data3;  // protocol violation location
  int state_before;
  int state;
  int error;
};

TEST(CanSocketCanFrames, ErrorFramesBecomeStateAndErrorFlags) {
  const ErrorCase cases[] = {
      {"bus-off", CAN_ERR_BUSOFF, 0, 0, 0, CAN_STATE_PASSIVE, CAN_STATE_BUSOFF, 0},
      {"rx passive", CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE, 0, 0, CAN_STATE_ACTIVE,
       CAN_STATE_PASSIVE, 0},
      {"tx passive", CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, 0, 0, CAN_STATE_ACTIVE,
       CAN_STATE_PASSIVE, 0},
      {"warning keeps the state", CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING, 0, 0, CAN_STATE_ACTIVE,
       CAN_STATE_ACTIVE, 0},
      {"restarted", CAN_ERR_RESTARTED, 0, 0, 0, CAN_STATE_BUSOFF, CAN_STATE_ACTIVE, 0},
      {"bit error", CAN_ERR_PROT, 0, CAN_ERR_PROT_BIT0, 0, CAN_STATE_PASSIVE, CAN_STATE_PASSIVE,
       CAN_ERROR_BIT},
      {"form and stuff", CAN_ERR_PROT, 0, CAN_ERR_PROT_FORM | CAN_ERR_PROT_STUFF, 0,
       CAN_STATE_ACTIVE, CAN_STATE_ACTIVE, CAN_ERROR_FORM | CAN_ERROR_STUFF},
      {"crc", CAN_ERR_PROT, 0, 0, CAN_ERR_PROT_LOC_CRC_SEQ, CAN_STATE_ACTIVE, CAN_STATE_ACTIVE,
       CAN_ERROR_CRC},
      {"unspecified protocol error", CAN_ERR_PROT, 0, CAN_ERR_PROT_UNSPEC, 0, CAN_STATE_ACTIVE,
       CAN_STATE_ACTIVE, CAN_ERROR_OTHER},
      {"no ack", CAN_ERR_ACK, 0, 0, 0, CAN_STATE_ACTIVE, CAN_STATE_ACTIVE, CAN_ERROR_ACK},
      {"lost arbitration", CAN_ERR_LOSTARB, 0, 0, 0, CAN_STATE_ACTIVE, CAN_STATE_ACTIVE,
       CAN_ERROR_OTHER},
  };
  for (const auto& c : cases) {
    can_frame wire{};
    // CAN_ERR_FLAG marks the frame as an error frame, and c.can_id picks the error class inside
    // it.
    wire.can_id = CAN_ERR_FLAG | c.can_id;
    wire.can_dlc = CAN_ERR_DLC;
    wire.data[1] = c.data1;
    wire.data[2] = c.data2;
    wire.data[3] = c.data3;
    // The state is passed by reference. For example, "restarted" moves it from bus-off to active,
    // while "warning keeps the state" leaves it active.
    int state = c.state_before;
    can_err err = to_err(wire, state);
    EXPECT_EQ(err.state, c.state) << c.what;
    EXPECT_EQ(err.error, c.error) << c.what;
    EXPECT_EQ(state, c.state) << c.what << ": the state is carried to the next frame";
  }
}

}  // namespace
