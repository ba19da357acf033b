/*
 * Keeps weak references to a group's entities, one list per executable kind, so the group never
 * keeps an entity alive. collect_entities hands the caller strong pointers to the entities still
 * alive.
 */
#include "rclcpp/callback_group.hpp"

#include <algorithm>

namespace rclcpp
{

CallbackGroup::CallbackGroup(
  CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
: type_(group_type), automatically_add_(automatically_add_to_executor_with_node)
{}

void CallbackGroup::add_entity(
  detail::ExecutableKind kind, const std::shared_ptr<detail::Executable> & entity)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto & list = entities_[static_cast<int>(kind)];
  // Expired entries are pruned only here, when the same list gets its next entity.
  list.erase(
    std::remove_if(
      list.begin(), list.end(),
      [](const std::weak_ptr<detail::Executable> & w) {return w.expired();}),
    list.end());
  list.push_back(entity);
}

void CallbackGroup::collect_entities(std::vector<std::shared_ptr<detail::Executable>> & out)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto & list : entities_) {
    for (const auto & weak : list) {
      if (auto entity = weak.lock()) {
        out.push_back(std::move(entity));
      }
    }
  }
}

}  // namespace rclcpp
