// Adapts the callback forms a subscription accepts to one dispatch function.
// Internal to the client library.
#ifndef RCLCPP__DETAIL__SUBSCRIPTION_CALLBACK_HPP_
#define RCLCPP__DETAIL__SUBSCRIPTION_CALLBACK_HPP_

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "rclcpp/message_info.hpp"

namespace rclcpp
{
namespace detail
{

template<typename T>
struct always_false : std::false_type {};

/// Turns a user callback into `void(const std::shared_ptr<const MessageT>&, const MessageInfo&)`.
/// Accepted: (const MessageT &), (std::shared_ptr<const MessageT>),
/// (std::shared_ptr<MessageT>), (std::unique_ptr<MessageT>), each optionally
/// followed by (const rclcpp::MessageInfo &). Mutable forms get their own copy.
template<typename MessageT, typename CallbackT>
std::function<void(const std::shared_ptr<const MessageT> &, const MessageInfo &)>
make_subscription_dispatch(CallbackT && callback)
{
  using Decayed = std::decay_t<CallbackT>;
  using ConstShared = std::shared_ptr<const MessageT>;
  using Shared = std::shared_ptr<MessageT>;
  using Unique = std::unique_ptr<MessageT>;
  using Info = const MessageInfo &;
  Decayed cb(std::forward<CallbackT>(callback));

  if constexpr (std::is_invocable_v<Decayed &, const MessageT &>) {
    return [cb](const ConstShared & msg, Info) mutable {cb(*msg);};
  } else if constexpr (std::is_invocable_v<Decayed &, const MessageT &, Info>) {
    return [cb](const ConstShared & msg, Info info) mutable {cb(*msg, info);};
  } else if constexpr (std::is_invocable_v<Decayed &, ConstShared>) {
    return [cb](const ConstShared & msg, Info) mutable {cb(msg);};
  } else if constexpr (std::is_invocable_v<Decayed &, ConstShared, Info>) {
    return [cb](const ConstShared & msg, Info info) mutable {cb(msg, info);};
  } else if constexpr (std::is_invocable_v<Decayed &, Shared>) {
    return [cb](const ConstShared & msg, Info) mutable {cb(std::make_shared<MessageT>(*msg));};
  } else if constexpr (std::is_invocable_v<Decayed &, Shared, Info>) {
    return [cb](const ConstShared & msg, Info info) mutable {
             cb(std::make_shared<MessageT>(*msg), info);
           };
  } else if constexpr (std::is_invocable_v<Decayed &, Unique>) {
    return [cb](const ConstShared & msg, Info) mutable {cb(std::make_unique<MessageT>(*msg));};
  } else if constexpr (std::is_invocable_v<Decayed &, Unique, Info>) {
    return [cb](const ConstShared & msg, Info info) mutable {
             cb(std::make_unique<MessageT>(*msg), info);
           };
  } else {
    static_assert(always_false<CallbackT>::value, "unsupported subscription callback signature");
  }
}

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__SUBSCRIPTION_CALLBACK_HPP_
