// Services and clients, alone and through a multi-threaded executor with
// reentrant and mutually exclusive callback groups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "support/background_spin.hpp"
#include "ros_fixture.hpp"
#include "test_msgs.hpp"

using test_msgs::srv::AddTwoInts;
using namespace std::chrono_literals;

namespace
{

// Adds request and callback helpers; each test creates its own nodes because the layouts differ.
class ServicesTest : public RosTest
{
protected:
  // A new shared request per call, so a test may change one after sending without affecting
  // others.
  static AddTwoInts::Request::SharedPtr request(int64_t a, int64_t b)
  {
    auto req = std::make_shared<AddTwoInts::Request>();
    req->a = a;
    req->b = b;
    return req;
  }

  // The plain callback form with request and response only; the answer goes out when it returns.
  static void add(
    const std::shared_ptr<AddTwoInts::Request> req, std::shared_ptr<AddTwoInts::Response> res)
  {
    res->sum = req->a + req->b;
  }
};

TEST_F(ServicesTest, CallAnsweredWhileSpinningTheNode)
{
  auto node = std::make_shared<rclcpp::Node>("adder");
  auto service = node->create_service<AddTwoInts>("add", &ServicesTest::add);
  auto client = node->create_client<AddTwoInts>("add");
  // Created in the root namespace, so the relative name resolves to /add.
  EXPECT_STREQ(service->get_service_name(), "/add");
  // Service and client share a node and context, and the test expects the service to be visible
  // with no wait.
  ASSERT_TRUE(client->service_is_ready());
  ASSERT_TRUE(client->wait_for_service(1s));

  auto sent = request(2, 3);
  auto result = client->async_send_request(sent);
  // Changed after sending; the expected sum 5 shows the service used the values at the time of
  // sending.
  sent->a = 100;  // the service got its own copy
  // No spinning has happened, so the service callback cannot have run.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);  // nothing spins yet
  // Spinning the node runs the service callback and then the client's handling of the response.
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, result, 2s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(result.get()->sum, 5);
  // Request ids count from 1 per client; this is the client's first request.
  EXPECT_EQ(result.request_id, 1);

  // Callback forms: with the response future, and with request and response.
  std::vector<int64_t> sums;
  auto with_future = client->async_send_request(
    request(1, 1), [&](rclcpp::Client<AddTwoInts>::SharedFuture f) {sums.push_back(f.get()->sum);});
  auto with_request = client->async_send_request(
    request(4, 4), [&](rclcpp::Client<AddTwoInts>::SharedFutureWithRequest f) {
      // first is the request and second the response: 4 times 100 plus 8 gives 408, proving both
      // halves reach the callback.
      sums.push_back(f.get().first->a * 100 + f.get().second->sum);
    });
  // Third request from this client, after ids 1 and 2.
  EXPECT_EQ(with_request.request_id, 3);
  ASSERT_EQ(
    rclcpp::spin_until_future_complete(node, with_request.future, 2s),
    rclcpp::FutureReturnCode::SUCCESS);
  ASSERT_EQ(
    rclcpp::spin_until_future_complete(node, with_future.future, 2s),
    rclcpp::FutureReturnCode::SUCCESS);
  // The expected order 2, 408 is the sending order, though with_request's future is awaited first.
  EXPECT_EQ(sums, (std::vector<int64_t>{2, 408}));
}

TEST_F(ServicesTest, HeaderFormAndSeparateNodes)
{
  auto server_node = std::make_shared<rclcpp::Node>("server", "ns");
  auto client_node = std::make_shared<rclcpp::Node>("client");
  std::vector<int64_t> sequence_numbers;
  // Three-argument form: the first argument is the request header, which carries the sequence
  // number.
  auto service = server_node->create_service<AddTwoInts>(
    "add",
    [&](const std::shared_ptr<rmw_request_id_t> header,
    const std::shared_ptr<AddTwoInts::Request> req,
    std::shared_ptr<AddTwoInts::Response> res) {
      sequence_numbers.push_back(header->sequence_number);
      res->sum = req->a + req->b;
    });
  // A relative name from a node in the root namespace resolves to /add, where no service exists.
  auto wrong_name = client_node->create_client<AddTwoInts>("add");
  EXPECT_FALSE(wrong_name->service_is_ready());
  // The absolute name reaches the service in namespace ns.
  auto client = client_node->create_client<AddTwoInts>("/ns/add");
  ASSERT_TRUE(client->service_is_ready());

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(server_node);
  executor.add_node(client_node);
  auto a = client->async_send_request(request(1, 2));
  auto b = client->async_send_request(request(3, 4));
  // Awaits b first; a's answer is checked afterwards either way.
  ASSERT_EQ(executor.spin_until_future_complete(b, 2s), rclcpp::FutureReturnCode::SUCCESS);
  ASSERT_EQ(executor.spin_until_future_complete(a, 2s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(a.get()->sum, 3);
  EXPECT_EQ(b.get()->sum, 7);
  // One client's sequence numbers, 1 then 2, in the order sent.
  EXPECT_EQ(sequence_numbers, (std::vector<int64_t>{1, 2}));
}

// A callback that takes the header and the request only defers its
// response: the executor goes on at once, and each request is answered
// later, from any thread and in any order, by send_response().
TEST_F(ServicesTest, DeferredResponsesAreSentLaterFromAnyThreadInAnyOrder)
{
  auto server = std::make_shared<rclcpp::Node>("deferring");
  // What a deferred answer needs: the header naming the call, and the request to compute it from.
  struct Taken
  {
    std::shared_ptr<rmw_request_id_t> header;
    std::shared_ptr<AddTwoInts::Request> request;
  };
  // Guards taken: the service callback writes it on the executor thread, the answerer reads it on
  // another.
  std::mutex mutex;
  std::vector<Taken> taken;
  // A callback with header and request but no response defers its answer.
  rclcpp::Service<AddTwoInts>::SharedPtr service = server->create_service<AddTwoInts>(
    "deferred_add",
    [&](std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<AddTwoInts::Request> req) {
      std::lock_guard<std::mutex> lock(mutex);
      taken.push_back({std::move(header), std::move(req)});
    });
  auto client_node = std::make_shared<rclcpp::Node>("asking");
  auto first = client_node->create_client<AddTwoInts>("deferred_add");
  auto second = client_node->create_client<AddTwoInts>("deferred_add");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(server);
  executor.add_node(client_node);

  std::vector<rclcpp::Client<AddTwoInts>::SharedFuture> calls;
  std::atomic<int> answers{0};
  // Six calls in the order first, second per round; first sends (i, 0) and second (i, 10).
  for (int i = 0; i < 3; ++i) {
    for (auto * client : {&first, &second}) {
      // Both clients number their requests alike: the header's guid tells them apart.
      calls.push_back((*client)->async_send_request(
          request(i, client == &first ? 0 : 10),
          [&answers](rclcpp::Client<AddTwoInts>::SharedFuture) {++answers;}).future);
    }
  }
  const auto all_taken = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return taken.size() == calls.size();
    };
  // One thread takes every request although none is answered yet.
  ASSERT_TRUE(spin_until(executor, all_taken));
  // Every request was taken yet none answered, so every future is still pending.
  for (const auto & call : calls) {
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  }

  std::thread answerer([&] {
      std::lock_guard<std::mutex> lock(mutex);
      // Answers go out in reverse order of arrival, so they differ from the order sent.
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        AddTwoInts::Response response;
        response.sum = it->request->a + it->request->b;
        // The header, not the call order, decides which client and which pending call gets each
        // response.
        service->send_response(*it->header, response);
      }
      // Answered already: reaches no one.
      AddTwoInts::Response again;
      again.sum = -1;
      // taken.front() is the earliest request, already answered in the loop above.
      service->send_response(*taken.front().header, again);
    });
  // Joined before spinning, so all responses are sent before the executor processes them.
  answerer.join();
  ASSERT_TRUE(spin_until(executor, [&] {return answers.load() == 6;}));
  for (int i = 0; i < 3; ++i) {
    // Even slots came from first with b = 0, odd slots from second with b = 10; for example
    // calls[5] is i = 2, sum 12.
    EXPECT_EQ(calls[2 * i].get()->sum, i);
    EXPECT_EQ(calls[2 * i + 1].get()->sum, i + 10);
  }
  // One more spin: the duplicate answer must not produce a seventh callback.
  executor.spin_some();
  EXPECT_EQ(answers.load(), 6);

  // A client that went away before its answer: the answer is lost, and
  // sending it does no harm.
  auto leaving = client_node->create_client<AddTwoInts>("deferred_add");
  // The future is dropped; the test needs only that the service takes the request.
  leaving->async_send_request(request(1, 1));
  ASSERT_TRUE(spin_until(executor, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      // Six earlier requests plus this one.
      return taken.size() == 7;
    }));
  // The client node leaves the executor and the client is destroyed before any answer is sent.
  executor.remove_node(client_node);
  leaving.reset();
  AddTwoInts::Response late;
  service->send_response(*taken.back().header, late);
}

TEST_F(ServicesTest, DeferredCallbackWithTheServiceAnswersThroughIt)
{
  auto node = std::make_shared<rclcpp::Node>("handle_server");
  std::vector<std::thread> answerers;
  // Callback form that receives the service itself first, together with header and request, and
  // answers later through it.
  auto service = node->create_service<AddTwoInts>(
    "handle_add",
    [&answerers](rclcpp::Service<AddTwoInts>::SharedPtr self,
    std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<AddTwoInts::Request> req) {
      // self, header and req are copied into the thread, so they outlive the callback; self keeps
      // the service alive while the thread answers.
      answerers.emplace_back([self, header, req] {
        AddTwoInts::Response response;
        response.sum = req->a * req->b;
        self->send_response(*header, response);
      });
    });
  auto client = node->create_client<AddTwoInts>("handle_add");
  auto call = client->async_send_request(request(6, 7));
  // The answer comes from the helper thread while the node is spun here: 6 times 7 is 42.
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, call, 2s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(call.get()->sum, 42);
  // Each thread must be joined before the vector is destroyed; destroying a joinable std::thread
  // ends the program.
  for (std::thread & answerer : answerers) {
    answerer.join();
  }
}

TEST_F(ServicesTest, WaitForServiceAndLostRequests)
{
  auto node = std::make_shared<rclcpp::Node>("waiter");
  auto client = node->create_client<AddTwoInts>("late");
  // No service named late exists yet, so the wait times out after 20 ms.
  EXPECT_FALSE(client->wait_for_service(20ms));
  EXPECT_FALSE(client->wait_for_service(0s));

  // Sent while no service exists: lost, as on DDS.
  auto lost = client->async_send_request(request(1, 1));
  EXPECT_EQ(
    rclcpp::spin_until_future_complete(node, lost, 50ms), rclcpp::FutureReturnCode::TIMEOUT);
  // The unanswered request is still registered: removal succeeds once, then finds nothing.
  EXPECT_TRUE(client->remove_pending_request(lost.request_id));
  EXPECT_FALSE(client->remove_pending_request(lost.request_id));

  auto other = std::make_shared<rclcpp::Node>("late_server");
  // Assigned on the creator thread; the join below must come before the test reads it or it goes
  // out of scope.
  rclcpp::Service<AddTwoInts>::SharedPtr service;
  std::thread creator([&] {
      std::this_thread::sleep_for(30ms);
      service = other->create_service<AddTwoInts>("late", &ServicesTest::add);
    });
  // Returns true as soon as the service created on the other thread appears, well before the five
  // seconds.
  EXPECT_TRUE(client->wait_for_service(5s));
  creator.join();

  // Shut-down ends a wait at once.
  auto absent = node->create_client<AddTwoInts>("never");
  std::thread stopper([] {
      std::this_thread::sleep_for(30ms);
      // Shuts down the global context while the main thread is inside wait_for_service.
      rclcpp::shutdown();
    });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(absent->wait_for_service(10s));
  // Proves the wait ended early instead of running its full ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
}

// Counts callbacks running at once; each waits (bounded) for a second one.
class Overlap
{
public:
  // Counts itself in, records the peak, wakes any waiter, then waits up to patience for a peak of
  // 2; two overlapping callbacks release each other at once, while a lone one waits out its
  // patience.
  void enter_and_wait_for_company(std::chrono::milliseconds patience)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++active_;
    max_active_ = std::max(max_active_, active_);
    changed_.notify_all();
    // The predicate checks the peak rather than active_, so once two have overlapped every later
    // caller returns at once.
    changed_.wait_for(lock, patience, [&] {return max_active_ >= 2;});
    --active_;
  }

  int max_active()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_active_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  int max_active_ = 0;
};

// One parameter set: callback group type, how long each call waits for company, and the peak that
// must be observed.
struct GroupCase
{
  rclcpp::CallbackGroupType type;
  std::chrono::milliseconds patience;
  int expected_max_active;
};

class GroupTest : public ServicesTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(GroupTest, MultiThreadedExecutorHonoursCallbackGroup)
{
  const GroupCase c = GetParam();
  auto server = std::make_shared<rclcpp::Node>("grouped");
  // The service goes into this group; the executor's four threads may overlap its callbacks only
  // if the group type allows it.
  auto group = server->create_callback_group(c.type);
  Overlap overlap;
  auto service = server->create_service<AddTwoInts>(
    "slow_add",
    [&](const std::shared_ptr<AddTwoInts::Request> req, std::shared_ptr<AddTwoInts::Response> res) {
      overlap.enter_and_wait_for_company(c.patience);
      res->sum = req->a + req->b;
    },
    rmw_qos_profile_services_default, group);

  auto client_node = std::make_shared<rclcpp::Node>("caller");
  auto client = client_node->create_client<AddTwoInts>("slow_add");
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
  executor.add_node(server);
  // The server's executor is handed to BackgroundSpin, which is stopped once all calls are
  // answered and before the peak is read.
  velmarin_can_bridge::test_support::BackgroundSpin spinner(executor);

  // Client responses are spun here on the test thread, apart from the server's threads.
  rclcpp::executors::SingleThreadedExecutor client_executor;
  client_executor.add_node(client_node);
  std::vector<rclcpp::Client<AddTwoInts>::FutureAndRequestId> calls;
  // All three are sent before any wait, so the server has several requests at once to overlap.
  for (int i = 0; i < 3; ++i) {
    calls.push_back(client->async_send_request(request(i, 1)));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
      client_executor.spin_until_future_complete(calls[i], 5s), rclcpp::FutureReturnCode::SUCCESS);
    // request(i, 1) gives i plus 1.
    EXPECT_EQ(calls[i].get()->sum, i + 1);
  }
  spinner.stop();
  EXPECT_EQ(overlap.max_active(), c.expected_max_active);
}

// Reentrant: long patience lets two calls meet, peak 2. Mutually exclusive: calls run one at a
// time, each waits only 30 ms alone, peak 1.
INSTANTIATE_TEST_SUITE_P(
  Groups, GroupTest,
  ::testing::Values(
    GroupCase{rclcpp::CallbackGroupType::Reentrant, 2000ms, 2},
    GroupCase{rclcpp::CallbackGroupType::MutuallyExclusive, 30ms, 1}),
  [](const ::testing::TestParamInfo<GroupCase> & info) {
    // Gives each instantiation a readable name from its group type.
    return info.param.type == rclcpp::CallbackGroupType::Reentrant ?
    std::string("Reentrant") : std::string("MutuallyExclusive");
  });

TEST_F(ServicesTest, ServiceAnsweredWhileAnotherCallbackBlocksInReentrantGroup)
{
  // A timer callback calls a service of its own node and waits for the answer:
  // works only if other threads may run the service and the response meanwhile.
  auto node = std::make_shared<rclcpp::Node>("self_caller");
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  auto service = node->create_service<AddTwoInts>(
    "add", &ServicesTest::add, rmw_qos_profile_services_default, group);
  // The client shares the reentrant group, so its response handling can run while the timer
  // callback blocks.
  auto client = node->create_client<AddTwoInts>("add", rmw_qos_profile_services_default, group);
  std::promise<int64_t> answer;
  std::atomic<bool> fired{false};
  rclcpp::TimerBase::SharedPtr timer;
  timer = node->create_wall_timer(
    1ms, [&] {
      // Reentrant: another thread may run the timer again before the cancel.
      if (fired.exchange(true)) {
        return;
      }
      // Stops further firings once the call has started.
      timer->cancel();
      auto future = client->async_send_request(request(20, 22));
      // Blocks this executor thread for up to five seconds while other threads run the service and
      // the response.
      if (future.wait_for(5s) == std::future_status::ready) {
        answer.set_value(future.get()->sum);
      } else {
        // A timeout gives -1, so failure shows as a wrong sum instead of a hang.
        answer.set_value(-1);
      }
    }, group);
  // Three threads: one blocked in the timer, others free for the service and the client response.
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 3);
  executor.add_node(node);
  auto result = answer.get_future();
  velmarin_can_bridge::test_support::BackgroundSpin spinner(executor);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  spinner.stop();
  // 20 plus 22 is 42, computed by the service while the timer callback waited.
  EXPECT_EQ(result.get(), 42);
}

}  // namespace
