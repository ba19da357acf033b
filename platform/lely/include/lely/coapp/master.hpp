// The CANopen master: NMT master with the boot-slave process (CiA 302-2),
// SDO client of every node (expedited and segmented transfer), heartbeat and
// EMCY consumer, and the registry of the drivers of remote nodes.
#ifndef LELY_COAPP_MASTER_HPP_
#define LELY_COAPP_MASTER_HPP_

#include <lely/coapp/node.hpp>
#include <lely/coapp/sdo.hpp>
#include <lely/coapp/type_traits.hpp>
#include <lely/ev/future.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace lely {
namespace canopen {

class DriverBase;

/**
 * The CANopen master.
 *
 * Objects of the master's own dictionary that it follows: 0x1016 (consumer
 * heartbeat times), 0x1017 (producer heartbeat time, read at Reset()), 0x1028
 * (EMCY consumer COB-IDs), 0x1F80 (NMT startup: bit 0 NMT master, bit 2 the
 * master does not enter operational by itself, bit 3 the master does not
 * start the slaves), 0x1F81 (NMT slave assignment: bit 0 the node is a slave,
 * bit 4 keep alive, bit 5 check the software version, bit 6 update the
 * software), 0x1F84 to 0x1F88 (expected identity of each slave) and, when
 * present, 0x1F55 (expected software identification) and 0x1F58 (program
 * data) of the CiA 302-3 program download.
 *
 * Boot-ups: a boot-up message of a node that is not booting cancels that
 * node's SDO requests and starts its boot-slave process (see
 * lely/co/boot_slave.hpp; it ends with error status 'A' for a node that
 * 0x1F81 does not list); a running boot goes on. Every boot-up is reported
 * by OnState() with NmtState::BOOTUP. While a node boots, SDO requests to it
 * fail with SdoErrc::NO_SDO, except during the boot's configuration step
 * (OnConfig()).
 *
 * Heartbeat consumer: a time-out of a node listed in 0x1F81 makes the master
 * send NMT 'reset node' to that node.
 */
class BasicMaster : public Node {
 public:
  /**
   * Creates a master (see Node). Call Reset() to start it.
   *
   * @param exec    the executor of events (the channel's if null).
   * @param timer   a timer used by nothing else.
   * @param chan    a CAN channel used by nothing else.
   * @param dcf_txt the path of the text EDS or DCF.
   * @param dcf_bin the path of a concise DCF (must be empty).
   * @param id      the node-ID (1..127, or 255 to take it from the DCF).
   */
  explicit BasicMaster(ev_exec_t* exec, io::TimerBase& timer,
                       io::CanChannelBase& chan, const ::std::string& dcf_txt,
                       const ::std::string& dcf_bin = "", uint8_t id = 0xff);

  /// Creates a master with the executor of the channel.
  explicit BasicMaster(io::TimerBase& timer, io::CanChannelBase& chan,
                       const ::std::string& dcf_txt,
                       const ::std::string& dcf_bin = "", uint8_t id = 0xff)
      : BasicMaster(nullptr, timer, chan, dcf_txt, dcf_bin, id) {}

  virtual ~BasicMaster();

  /**
   * Requests the boot-slave process of a node; OnBoot() reports its end.
   *
   * @returns false if the node-ID is invalid, the master has not been
   * started (Reset()) or the node is already booting.
   */
  bool Boot(uint8_t id);

  /// True when the node's boot ended successfully (error status 0 or 'L')
  /// and neither a boot-up nor AsyncDeconfig() has happened since.
  bool IsReady(uint8_t id) const;

  /**
   * Queues DriverBase::OnDeconfig() of the node's driver. The future becomes
   * ready when the driver reports completion (holding its error code), at
   * once when no driver is registered, and with
   * std::errc::operation_canceled when the driver is unregistered before the
   * notification runs. A running boot is not stopped.
   *
   * @post IsReady(id) returns false when a driver is registered (without one
   * it is left as it was).
   */
  ev::Future<void> AsyncDeconfig(uint8_t id);

  /// AsyncDeconfig() of every registered driver; the future holds their
  /// number once all have completed.
  ev::Future<::std::size_t, void> AsyncDeconfig();

  /**
   * Sends an NMT command to a node (or to all nodes with id 0). A command
   * to the master's own node-ID sends no frame: the master applies it to
   * itself (NMT Enter Pre-operational restarts its start-up, a reset resets
   * it as Reset() does).
   *
   * @throws std::system_error (std::errc::invalid_argument) for a command
   * specifier not in NmtCommand or a node-ID above 127.
   */
  void Command(NmtCommand cs, uint8_t id = 0);

  /// Returns the default SDO time-out (also used by the boot process).
  ::std::chrono::milliseconds GetTimeout() const;

  /// Sets the default SDO time-out.
  void SetTimeout(const ::std::chrono::milliseconds& timeout);

  /// AsyncUpload() without block transfer and with the default time-out.
  template <class T>
  SdoFuture<T> AsyncRead(ev_exec_t* exec, uint8_t id, uint16_t idx,
                         uint8_t subidx) {
    return AsyncUpload<T>(exec, id, idx, subidx, false, GetTimeout());
  }

  /// AsyncUpload() without block transfer.
  template <class T>
  SdoFuture<T> AsyncRead(ev_exec_t* exec, uint8_t id, uint16_t idx,
                         uint8_t subidx,
                         const ::std::chrono::milliseconds& timeout) {
    return AsyncUpload<T>(exec, id, idx, subidx, false, timeout);
  }

  /// AsyncUpload() with block transfer.
  template <class T>
  SdoFuture<T> AsyncBlockRead(ev_exec_t* exec, uint8_t id, uint16_t idx,
                              uint8_t subidx,
                              const ::std::chrono::milliseconds& timeout) {
    return AsyncUpload<T>(exec, id, idx, subidx, true, timeout);
  }

  /**
   * Queues an SDO upload of a sub-object of a remote node and creates a
   * future which becomes ready once the request completes.
   *
   * @param exec    the executor on which the future is made ready (the
   *                master's if null).
   * @param id      the node-ID (1..127).
   * @param block   whether to use block transfer instead of an expedited or
   *                segmented one (a server without it aborts with NO_CS).
   * @param timeout the time to wait for each answer of the server (at least
   *                1 ms); on expiry the request is aborted with
   *                SdoErrc::TIMEOUT.
   *
   * @returns a future holding the value, or a #lely::canopen::SdoError with
   * the abort code: the server's, TIMEOUT, TYPE_LEN_HI/LO when the size does
   * not fit <b>T</b>, NO_SDO when the master cannot reach the node now (not
   * started, the node boots, an invalid node-ID).
   */
  template <class T>
  SdoFuture<T> AsyncUpload(ev_exec_t* exec, uint8_t id, uint16_t idx,
                           uint8_t subidx, bool block,
                           const ::std::chrono::milliseconds& timeout) {
    static_assert(is_canopen<T>::value, "not a CANopen type");
    SdoPromise<T> promise;
    auto future = promise.get_future();
    auto ec = SubmitUploadBytes(
        exec, id, idx, subidx, block, timeout,
        [promise, id, idx, subidx](::std::error_code ec,
                                   ::std::vector<uint8_t> bytes) mutable {
          if (!ec) {
            T value = canopen_traits<T>::from_bytes(bytes.data(),
                                                    bytes.size(), ec);
            if (!ec) {
              promise.set(util::success(::std::move(value)));
              return;
            }
          }
          promise.set(util::failure(
              make_sdo_exception_ptr(id, idx, subidx, ec, "AsyncRead")));
        });
    if (ec) return make_error_sdo_future<T>(id, idx, subidx, ec, "AsyncRead");
    return future;
  }

  /// AsyncDownload() without block transfer and with the default time-out.
  template <class T>
  SdoFuture<void> AsyncWrite(ev_exec_t* exec, uint8_t id, uint16_t idx,
                             uint8_t subidx, T&& value) {
    return AsyncDownload(exec, id, idx, subidx, ::std::forward<T>(value),
                         false, GetTimeout());
  }

  /// AsyncDownload() without block transfer.
  template <class T>
  SdoFuture<void> AsyncWrite(ev_exec_t* exec, uint8_t id, uint16_t idx,
                             uint8_t subidx, T&& value,
                             const ::std::chrono::milliseconds& timeout) {
    return AsyncDownload(exec, id, idx, subidx, ::std::forward<T>(value),
                         false, timeout);
  }

  /// AsyncDownload() with block transfer.
  template <class T>
  SdoFuture<void> AsyncBlockWrite(ev_exec_t* exec, uint8_t id, uint16_t idx,
                                  uint8_t subidx, T&& value,
                                  const ::std::chrono::milliseconds& timeout) {
    return AsyncDownload(exec, id, idx, subidx, ::std::forward<T>(value), true,
                         timeout);
  }

  /**
   * Queues an SDO download of a value to a sub-object of a remote node and
   * creates a future which becomes ready once the request completes.
   * Parameters and errors as AsyncUpload(); without <b>block</b>, values of 1
   * to 4 bytes use expedited transfer, others segmented transfer.
   */
  template <class T>
  SdoFuture<void> AsyncDownload(ev_exec_t* exec, uint8_t id, uint16_t idx,
                                uint8_t subidx, T&& value, bool block,
                                const ::std::chrono::milliseconds& timeout) {
    using U = typename ::std::decay<T>::type;
    static_assert(is_canopen<U>::value, "not a CANopen type");
    SdoPromise<void> promise;
    auto future = promise.get_future();
    auto ec = SubmitDownloadBytes(
        exec, id, idx, subidx, canopen_traits<U>::to_bytes(value), block,
        timeout,
        [promise, id, idx, subidx](::std::error_code ec,
                                   ::std::vector<uint8_t>) mutable {
          if (!ec)
            promise.set(util::success());
          else
            promise.set(util::failure(
                make_sdo_exception_ptr(id, idx, subidx, ec, "AsyncWrite")));
        });
    if (ec)
      return make_error_sdo_future<void>(id, idx, subidx, ec, "AsyncWrite");
    return future;
  }

  /**
   * Registers a driver for its node.
   *
   * @throws std::out_of_range if the node-ID is 0, above 127, the master's
   * own, or already registered.
   */
  void Insert(DriverBase& driver);

  /// Unregisters a driver and cancels the SDO requests of its node.
  /// Notifications not yet delivered to it are dropped. A boot of the node
  /// waiting for the driver's configuration step goes on waiting: only the
  /// step's completion (still callable) or a Reset() ends it.
  void Erase(DriverBase& driver);

  // The event hooks of Node, hidden by the protected functions below.
  void OnCommand(::std::function<void(NmtCommand)> on_command) {
    Node::OnCommand(::std::move(on_command));
  }
  void OnHeartbeat(::std::function<void(uint8_t, bool)> on_heartbeat) {
    Node::OnHeartbeat(::std::move(on_heartbeat));
  }
  void OnState(::std::function<void(uint8_t, NmtState)> on_state) {
    Node::OnState(::std::move(on_state));
  }
  void OnSync(::std::function<void(uint8_t, const time_point&)> on_sync) {
    Node::OnSync(::std::move(on_sync));
  }
  void OnSyncError(::std::function<void(uint16_t, uint8_t)> on_sync_error) {
    Node::OnSyncError(::std::move(on_sync_error));
  }
  void OnTime(
      ::std::function<void(const ::std::chrono::system_clock::time_point&)>
          on_time) {
    Node::OnTime(::std::move(on_time));
  }
  void OnEmcy(
      ::std::function<void(uint8_t, uint16_t, uint8_t, uint8_t[5])> on_emcy) {
    Node::OnEmcy(::std::move(on_emcy));
  }

  /// Registers the function invoked after OnNodeGuarding(uint8_t, bool).
  void OnNodeGuarding(::std::function<void(uint8_t, bool)> on_node_guarding);

  /// Registers the function invoked after OnBoot(uint8_t, NmtState, char,
  /// const std::string&).
  void OnBoot(
      ::std::function<void(uint8_t, NmtState, char, const ::std::string&)>
          on_boot);

 protected:
  /// Notifies all drivers.
  void OnCommand(NmtCommand cs) noexcept override;
  /// Notifies the node's driver.
  void OnHeartbeat(uint8_t id, bool occurred) noexcept override;
  /// Notifies the node's driver.
  void OnState(uint8_t id, NmtState st) noexcept override;
  /// Notifies all drivers.
  void OnSync(uint8_t cnt, const time_point& t) noexcept override;
  /// Notifies all drivers.
  void OnSyncError(uint16_t eec, uint8_t er) noexcept override;
  /// Notifies all drivers.
  void OnTime(const ::std::chrono::system_clock::time_point& abs_time) noexcept
      override;
  /// Notifies the node's driver.
  void OnEmcy(uint8_t id, uint16_t eec, uint8_t er,
              uint8_t msef[5]) noexcept override;

  /// Notifies the node's driver (node guarding is not supported: never
  /// called by the master itself).
  virtual void OnNodeGuarding(uint8_t id, bool occurred) noexcept;

  /**
   * Called when the boot-slave process of a node ends. Notifies its driver.
   *
   * @param st   the node's NMT state.
   * @param es   the error status ('A' to 'O', or 0 on success).
   * @param what the text of the error status ("" on success).
   */
  virtual void OnBoot(uint8_t id, NmtState st, char es,
                      const ::std::string& what) noexcept;

  /// Called at the configuration step of a boot: delegates it to the node's
  /// driver (DriverBase::OnConfig()); without a driver the step succeeds.
  virtual void OnConfig(uint8_t id) noexcept;

  /// Reports the result of the configuration step of a boot.
  void ConfigResult(uint8_t id, ::std::error_code ec) noexcept;

  /// True during the configuration step of the node's boot.
  bool IsConfig(uint8_t id) const;

  /// Marks a node as ready or not ready.
  void IsReady(uint8_t id, bool ready) noexcept;

  /// Aborts the ongoing and pending SDO requests of a node (0: all nodes)
  /// with SdoErrc::NO_SDO.
  void CancelSdo(uint8_t id = 0);

  /// Runs a notification of the driver registered for <b>id</b> (all drivers
  /// for id 0) with the master's lock released; the driver cannot be
  /// unregistered meanwhile.
  void ForEachDriver(uint8_t id, const ::std::function<void(DriverBase&)>& f);

 private:
  friend class detail::NodeCore;

  ::std::error_code SubmitUploadBytes(
      ev_exec_t* exec, uint8_t id, uint16_t idx, uint8_t subidx, bool block,
      const ::std::chrono::milliseconds& timeout,
      ::std::function<void(::std::error_code, ::std::vector<uint8_t>)> done);
  ::std::error_code SubmitDownloadBytes(
      ev_exec_t* exec, uint8_t id, uint16_t idx, uint8_t subidx,
      ::std::vector<uint8_t> bytes, bool block,
      const ::std::chrono::milliseconds& timeout,
      ::std::function<void(::std::error_code, ::std::vector<uint8_t>)> done);
};

/**
 * An asynchronous master: driver notifications are queued on the executor of
 * each driver, and a notification whose driver has been unregistered by the
 * time it runs is dropped.
 */
class AsyncMaster : public BasicMaster {
 public:
  using BasicMaster::BasicMaster;

  ~AsyncMaster() override;

  // The event hooks of BasicMaster; the notifications of the same names
  // below override (and so stay hidden behind) the protected ones.
  using BasicMaster::OnBoot;
  using BasicMaster::OnCommand;
  using BasicMaster::OnEmcy;
  using BasicMaster::OnHeartbeat;
  using BasicMaster::OnNodeGuarding;
  using BasicMaster::OnState;
  using BasicMaster::OnSync;
  using BasicMaster::OnSyncError;
  using BasicMaster::OnTime;

 protected:
  void OnCommand(NmtCommand cs) noexcept override;
  void OnHeartbeat(uint8_t id, bool occurred) noexcept override;
  void OnState(uint8_t id, NmtState st) noexcept override;
  void OnSync(uint8_t cnt, const time_point& t) noexcept override;
  void OnSyncError(uint16_t eec, uint8_t er) noexcept override;
  void OnTime(const ::std::chrono::system_clock::time_point& abs_time) noexcept
      override;
  void OnEmcy(uint8_t id, uint16_t eec, uint8_t er,
              uint8_t msef[5]) noexcept override;
  void OnNodeGuarding(uint8_t id, bool occurred) noexcept override;
  void OnBoot(uint8_t id, NmtState st, char es,
              const ::std::string& what) noexcept override;
  void OnConfig(uint8_t id) noexcept override;

 private:
  /// Queues f(driver) on the driver's executor for the node (all drivers
  /// for id 0); <b>missing</b> runs instead if the driver is gone by then.
  void PostToDriver(uint8_t id, ::std::function<void(DriverBase&)> f,
                    ::std::function<void()> missing = nullptr);
};

}  // namespace canopen
}  // namespace lely

#endif  // LELY_COAPP_MASTER_HPP_
