// The drivers of remote nodes: the abstract interface through which the
// master notifies a node's driver, and the base class of drivers.
#ifndef LELY_COAPP_DRIVER_HPP_
#define LELY_COAPP_DRIVER_HPP_

#include <lely/coapp/master.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace lely {
namespace canopen {

/// The abstract driver interface of a remote CANopen node.
class DriverBase {
 public:
  using time_point = BasicMaster::time_point;

  DriverBase() = default;
  DriverBase(const DriverBase&) = delete;
  DriverBase& operator=(const DriverBase&) = delete;
  virtual ~DriverBase() = default;

  /// The executor of this driver's notifications and SDO completions.
  virtual ev::Executor GetExecutor() const noexcept = 0;
  /// The network-ID.
  virtual uint8_t netid() const noexcept = 0;
  /// The node-ID.
  virtual uint8_t id() const noexcept = 0;
  /// A CAN bus state change.
  virtual void OnCanState(io::CanState new_state,
                          io::CanState old_state) noexcept = 0;
  /// An error on the CAN bus.
  virtual void OnCanError(io::CanError error) noexcept = 0;
  /// A value written to an RPDO-mapped object of the node.
  virtual void OnRpdoWrite(uint16_t idx, uint8_t subidx) noexcept = 0;
  /// An NMT state change of the master.
  virtual void OnCommand(NmtCommand cs) noexcept = 0;
  /// A heartbeat time-out of the node occurred (true) or was resolved.
  virtual void OnHeartbeat(bool occurred) noexcept = 0;
  /// A boot-up or NMT state change of the node.
  virtual void OnState(NmtState st) noexcept = 0;
  /// A SYNC message.
  virtual void OnSync(uint8_t cnt, const time_point& t) noexcept = 0;
  /// A SYNC message of the wrong length.
  virtual void OnSyncError(uint16_t eec, uint8_t er) noexcept = 0;
  /// A TIME message.
  virtual void OnTime(
      const ::std::chrono::system_clock::time_point& abs_time) noexcept = 0;
  /// An EMCY message of the node.
  virtual void OnEmcy(uint16_t eec, uint8_t er, uint8_t msef[5]) noexcept = 0;
  /// A node guarding time-out occurred (true) or was resolved.
  virtual void OnNodeGuarding(bool occurred) noexcept = 0;
  /**
   * The end of the node's boot-slave process.
   *
   * @param st   the node's NMT state.
   * @param es   the CiA 302-2 error status ('A' to 'O'), or 0 on success.
   * @param what the text of the error status ("" on success).
   */
  virtual void OnBoot(NmtState st, char es,
                      const ::std::string& what) noexcept = 0;
  /**
   * The configuration step of the node's boot. The boot waits (without a
   * time-out) until <b>res</b> is called, from any thread, with 0 or an SDO
   * abort code. Must not block. SDO requests to the node are served during
   * this step.
   */
  virtual void OnConfig(
      ::std::function<void(::std::error_code ec)> res) noexcept = 0;
  /// The deconfiguration of the node (BasicMaster::AsyncDeconfig()); it ends
  /// when <b>res</b> is called. Must not block.
  virtual void OnDeconfig(
      ::std::function<void(::std::error_code ec)> res) noexcept = 0;
};

/**
 * The base class of drivers of remote nodes. It registers itself with the
 * master for its node-ID and unregisters in its destructor, which also
 * cancels the node's SDO requests. Its notifications run on its executor.
 */
class BasicDriver : DriverBase {
 public:
  using DriverBase::time_point;
  using duration = BasicMaster::duration;

  /**
   * Creates a driver and registers it with the master.
   *
   * @param exec   the executor of the notifications (the master's if null).
   * @param master the master.
   * @param id     the node-ID (1..127).
   *
   * @throws std::out_of_range if the node-ID is invalid, the master's own, or
   * already registered.
   */
  explicit BasicDriver(ev_exec_t* exec, BasicMaster& master, uint8_t id);

  explicit BasicDriver(BasicMaster& master, uint8_t id)
      : BasicDriver(nullptr, master, id) {}

  virtual ~BasicDriver();

  ev::Executor GetExecutor() const noexcept final;
  uint8_t netid() const noexcept final;
  uint8_t id() const noexcept final { return id_; }

  /// Configures heartbeat consumption of the node (see Node).
  void ConfigHeartbeat(const ::std::chrono::milliseconds& ms,
                       ::std::error_code& ec) {
    master.ConfigHeartbeat(id(), ms, ec);
  }
  void ConfigHeartbeat(const ::std::chrono::milliseconds& ms) {
    master.ConfigHeartbeat(id(), ms);
  }

  /// Requests the boot-slave process of the node (BasicMaster::Boot()).
  bool Boot() { return master.Boot(id()); }

  /// BasicMaster::IsReady() of the node.
  bool IsReady() const { return master.IsReady(id()); }

  /// SDO upload from the node, completed on this driver's executor.
  template <class T>
  SdoFuture<T> AsyncRead(uint16_t idx, uint8_t subidx) {
    return master.AsyncRead<T>(GetExecutor(), id(), idx, subidx);
  }
  template <class T>
  SdoFuture<T> AsyncRead(uint16_t idx, uint8_t subidx,
                         const ::std::chrono::milliseconds& timeout) {
    return master.AsyncRead<T>(GetExecutor(), id(), idx, subidx, timeout);
  }

  /// SDO download to the node, completed on this driver's executor.
  template <class T>
  SdoFuture<void> AsyncWrite(uint16_t idx, uint8_t subidx, T&& value) {
    return master.AsyncWrite(GetExecutor(), id(), idx, subidx,
                             ::std::forward<T>(value));
  }
  template <class T>
  SdoFuture<void> AsyncWrite(uint16_t idx, uint8_t subidx, T&& value,
                             const ::std::chrono::milliseconds& timeout) {
    return master.AsyncWrite(GetExecutor(), id(), idx, subidx,
                             ::std::forward<T>(value), timeout);
  }

  /// Runs f(args...) on this driver's executor.
  template <class F, class... Args>
  void Post(F&& f, Args&&... args) {
    GetExecutor().post(::std::forward<F>(f), ::std::forward<Args>(args)...);
  }

  /// The master with which this driver is registered.
  BasicMaster& master;

 protected:
  // Default notifications: nothing happens, except that the configuration
  // and deconfiguration steps complete at once with success.
  void OnCanState(io::CanState new_state,
                  io::CanState old_state) noexcept override;
  void OnCanError(io::CanError error) noexcept override;
  void OnRpdoWrite(uint16_t idx, uint8_t subidx) noexcept override;
  void OnCommand(NmtCommand cs) noexcept override;
  void OnHeartbeat(bool occurred) noexcept override;
  void OnState(NmtState st) noexcept override;
  void OnSync(uint8_t cnt, const time_point& t) noexcept override;
  void OnSyncError(uint16_t eec, uint8_t er) noexcept override;
  void OnTime(const ::std::chrono::system_clock::time_point& abs_time) noexcept
      override;
  void OnEmcy(uint16_t eec, uint8_t er, uint8_t msef[5]) noexcept override;
  void OnNodeGuarding(bool occurred) noexcept override;
  void OnBoot(NmtState st, char es,
              const ::std::string& what) noexcept override;
  void OnConfig(
      ::std::function<void(::std::error_code ec)> res) noexcept override;
  void OnDeconfig(
      ::std::function<void(::std::error_code ec)> res) noexcept override;

 private:
  ev_exec_t* exec_{nullptr};
  const uint8_t id_{0xff};
};

}  // namespace canopen
}  // namespace lely

#endif  // LELY_COAPP_DRIVER_HPP_
