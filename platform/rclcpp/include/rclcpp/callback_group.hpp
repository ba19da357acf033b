// Callback groups: the callbacks of a mutually exclusive group never run at the
// same time; those of a reentrant group may.
#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/detail/executable.hpp"

namespace rclcpp
{

enum class CallbackGroupType
{
  MutuallyExclusive,
  Reentrant
};

class CallbackGroup
{
public:
  using SharedPtr = std::shared_ptr<CallbackGroup>;
  using WeakPtr = std::weak_ptr<CallbackGroup>;

  explicit CallbackGroup(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);

  CallbackGroupType type() const {return type_;}
  bool automatically_add_to_executor_with_node() const {return automatically_add_;}

  /// False while a callback of a mutually exclusive group runs.
  std::atomic_bool & can_be_taken_from() {return can_be_taken_from_;}
  std::atomic_bool & get_associated_with_executor_atomic() {return associated_with_executor_;}

  /// Stand-in internals: the entities of the group, kept weakly.
  void add_entity(detail::ExecutableKind kind, const std::shared_ptr<detail::Executable> & entity);
  void collect_entities(std::vector<std::shared_ptr<detail::Executable>> & out);

private:
  const CallbackGroupType type_;
  const bool automatically_add_;
  std::atomic_bool can_be_taken_from_{true};
  std::atomic_bool associated_with_executor_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::Executable>> entities_[4];
};

}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
